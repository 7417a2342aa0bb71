// basic-signal/ThresholdCheckStep: is the value above (or below) a threshold?

#include <cmath>

#include "payload_io.h"
#include "qv_standard_steps_sig.h"
#include "standard_steps.h"
#include "threshold_event.h"

namespace qv::steps {
namespace {

using Sig = qv_sig::ThresholdCheckStep;

const std::string kName = "ThresholdCheckStep";
constexpr ThrowLines kThrowLines = {"ThresholdCheckStep: out of memory",
                                    "ThresholdCheckStep: unexpected exception"};

// Parameters after checking: a ThresholdSettings that comes out of read_settings has a finite
// threshold and a recognised direction.
struct ThresholdSettings {
  double threshold = 0;
  ThresholdDirection direction = ThresholdDirection::kAbove;
};

// Shared by the call and the validation, so both accept the same parameters and word their errors
// alike. It stops at the first error, so a bad threshold hides a bad direction. The caller must
// have checked the parameter count.
std::expected<ThresholdSettings, std::string> read_settings(const Payload* parameters) {
  auto threshold = payload_f64(parameters[Sig::P_threshold]);
  if (!threshold) return std::unexpected(kName + ": parameter 'threshold' " + threshold.error());
  // A NaN threshold would compare false with any value, so the check could not report anything,
  // and the JSON event has no way to write NaN or infinity.
  if (!std::isfinite(*threshold))
    return std::unexpected(kName + ": parameter 'threshold' must be a finite number");
  const std::string_view text = payload_text(parameters[Sig::P_direction]);
  // The match is exact, so "Above" is refused, and so is an empty or absent text.
  auto direction = parse_direction(text);
  if (!direction)
    return std::unexpected(kName +
                           ": parameter 'direction' must be \"above\" or \"below\", got \"" +
                           std::string(text) + "\"");
  return ThresholdSettings{*threshold, *direction};
}

// Settings come first, then the value, then both outputs. A value of 80.5 against threshold 80 and
// direction "above" writes true and the event
// {"value":80.5,"threshold":80.0,"direction":"above","exceeded":true}.
std::int32_t check(StepContext* context, const Payload* parameters, const Payload* inputs,
                   Payload* outputs) {
  auto settings = read_settings(parameters);
  if (!settings) return report_failure(settings.error());
  // Unlike the threshold, the value may be NaN or infinite; the comparison handles both and the
  // event shows them as null.
  auto value = payload_f64(inputs[Sig::I_value]);
  if (!value) return report_failure(kName + ": input 'value' " + value.error());
  const bool exceeded = threshold_exceeded(*value, settings->threshold, settings->direction);
  // The && stops at the first failed write, so the event is neither built nor stored when the BOOL
  // finds no memory.
  const bool written =
      write_bool(context, outputs[Sig::O_exceeded], exceeded) &&
      write_json(context, outputs[Sig::O_event],
                 threshold_event_json(*value, settings->threshold, settings->direction, exceeded));
  if (!written) return report_failure(kName + ": no memory for the outputs");
  return 0;
}

}  // namespace

std::int32_t threshold_check_call(StepContext* context, const Payload* parameters,
                                  std::uint64_t parameter_count, const Payload* inputs,
                                  std::uint64_t input_count, Payload* outputs,
                                  std::uint64_t output_count) noexcept {
  return call_guarded(kThrowLines, [&] {
    if (parameter_count < Sig::kParamCount || input_count < Sig::kInputCount ||
        output_count < Sig::kOutputCount)
      return report_failure(kName + ": called with fewer parameters or ports than its catalog");
    return check(context, parameters, inputs, outputs);
  });
}

// A wrong setting becomes an error diagnostic with status 0, since the validation itself did run.
std::int32_t threshold_check_validate(StepContext*, const Payload* parameters,
                                      std::uint64_t parameter_count, const Payload*, std::uint64_t,
                                      DiagnosticList* diagnostics) noexcept {
  return validate_guarded([&] {
    if (parameter_count < Sig::kParamCount) {
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR,
                           "ThresholdCheckStep: fewer parameters than its catalog");
      return 0;
    }
    if (auto settings = read_settings(parameters); !settings)
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR, settings.error().c_str());
    return 0;
  });
}

}  // namespace qv::steps
