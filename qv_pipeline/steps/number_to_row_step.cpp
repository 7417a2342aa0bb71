// basic-io/NumberToRowStep: a number as the rows the tessary sink stores.

#include "number_row.h"
#include "payload_io.h"
#include "qv_standard_steps_sig.h"
#include "standard_steps.h"

namespace qv::steps {
namespace {

using Sig = qv_sig::NumberToRowStep;

const std::string kName = "NumberToRowStep";
constexpr ThrowLines kThrowLines = {"NumberToRowStep: out of memory",
                                    "NumberToRowStep: unexpected exception"};

// Used by both the call and validate, so a name refused in one is refused in the other. The result
// is a view that owns no bytes, so the parameter's memory must outlive it. The error already
// starts with the step's name.
std::expected<std::string_view, std::string> row_name(const Payload& parameter) {
  if (parameter.storage_kind != QV_STORAGE_STRING)
    return std::unexpected(kName + ": parameter 'name' must be a string, got " +
                           kind_name(parameter.storage_kind));
  // The kind is tested first because payload_text reads the bytes as text: a JSON payload would
  // pass through it too, but is refused as a name here.
  const std::string_view name = payload_text(parameter);
  if (name.empty()) return std::unexpected(kName + ": parameter 'name' must not be empty");
  return name;
}

// The name and the input are both checked before the output slot is touched, so a refusal of
// either leaves the slot as it was.
std::int32_t convert(StepContext* context, const Payload* parameters, const Payload* inputs,
                     Payload* outputs) {
  auto name = row_name(parameters[Sig::P_name]);
  if (!name) return report_failure(name.error());
  auto row = number_row_json(inputs[Sig::I_value], *name);
  // Unlike the error of row_name, this one lacks the step's name, so it is added here together
  // with the configured name, which tells apart several nodes of the same step.
  if (!row)
    return report_failure(kName + " [name '" + std::string(*name) + "']: input 'value' " +
                          row.error());
  if (!write_json(context, outputs[Sig::O_data], *row))
    return report_failure(kName + ": no memory for the output");
  return 0;
}

}  // namespace

std::int32_t number_to_row_call(StepContext* context, const Payload* parameters,
                                std::uint64_t parameter_count, const Payload* inputs,
                                std::uint64_t input_count, Payload* outputs,
                                std::uint64_t output_count) noexcept {
  return call_guarded(kThrowLines, [&] {
    // Fewer entries than the catalog declares would make convert index past the arrays; extra ones
    // are accepted and ignored.
    if (parameter_count < Sig::kParamCount || input_count < Sig::kInputCount ||
        output_count < Sig::kOutputCount)
      return report_failure(kName + ": called with fewer parameters or ports than its catalog");
    return convert(context, parameters, inputs, outputs);
  });
}

std::int32_t number_to_row_validate(StepContext*, const Payload* parameters,
                                    std::uint64_t parameter_count, const Payload*, std::uint64_t,
                                    DiagnosticList* diagnostics) noexcept {
  return validate_guarded([&] {
    if (parameter_count < Sig::kParamCount) {
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR,
                           "NumberToRowStep: fewer parameters than its catalog");
      return 0;
    }
    // The error text lives until the end of this if statement, which covers the append call that
    // takes its c_str(). The status stays 0, as the problem is reported through the diagnostic.
    if (auto name = row_name(parameters[Sig::P_name]); !name)
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR, name.error().c_str());
    return 0;
  });
}

}  // namespace qv::steps
