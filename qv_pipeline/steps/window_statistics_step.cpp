// basic-signal/WindowStatisticsStep: count, mean, min, max and stddev of a window.

#include <cstring>
#include <vector>

#include "payload_io.h"
#include "qv_standard_steps_sig.h"
#include "standard_steps.h"
#include "window_statistics.h"

namespace qv::steps {
namespace {

using Sig = qv_sig::WindowStatisticsStep;

const std::string kName = "WindowStatisticsStep";
constexpr ThrowLines kThrowLines = {"WindowStatisticsStep: out of memory",
                                    "WindowStatisticsStep: unexpected exception"};

// Copies the window into a vector, computes once, and writes the same figures twice: together as
// JSON and singly as F64 outputs. Where a figure is NaN or infinite, the JSON has null but the F64
// output carries the value itself.
std::int32_t summarise(StepContext* context, const Payload* inputs, Payload* outputs) {
  const Payload& window = inputs[Sig::I_window];
  if (window.storage_kind != QV_STORAGE_VECTOR_F64)
    return report_failure(kName + ": input 'window' expected VECTOR_F64 (kind 7), got " +
                          kind_name(window.storage_kind));
  // A size of 20 bytes, for instance, leaves a remainder of 4; the division below would silently
  // drop those bytes.
  if (window.size % sizeof(double) != 0)
    return report_failure(kName + ": input 'window' has " + std::to_string(window.size) +
                          " bytes, not a whole number of doubles");
  // Copied: the input bytes carry no alignment promise.
  std::vector<double> values(window.size / sizeof(double));
  // An empty window may come with a null pointer, which memcpy must not be given even for zero
  // bytes. The statistics then see no values and report count 0.
  if (!values.empty()) std::memcpy(values.data(), window.data, window.size);

  const WindowStatistics stats = compute_window_statistics(values);
  // Writing stops at the first failure, so the slots before it are already filled when the step
  // returns 1.
  const bool written = write_json(context, outputs[Sig::O_stats], statistics_json(stats)) &&
                       write_f64(context, outputs[Sig::O_mean], stats.mean) &&
                       write_f64(context, outputs[Sig::O_min], stats.min) &&
                       write_f64(context, outputs[Sig::O_max], stats.max) &&
                       write_f64(context, outputs[Sig::O_stddev], stats.stddev);
  if (!written) return report_failure(kName + ": no memory for the outputs");
  return 0;
}

}  // namespace

// The parameters are left unnamed because the step has none, and only the port counts are checked
// before the arrays are indexed.
std::int32_t window_statistics_call(StepContext* context, const Payload*, std::uint64_t,
                                    const Payload* inputs, std::uint64_t input_count,
                                    Payload* outputs, std::uint64_t output_count) noexcept {
  return call_guarded(kThrowLines, [&] {
    if (input_count < Sig::kInputCount || output_count < Sig::kOutputCount)
      return report_failure(kName + ": called with fewer ports than its catalog");
    return summarise(context, inputs, outputs);
  });
}

}  // namespace qv::steps
