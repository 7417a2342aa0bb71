// basic-io/JsonScalarToDoubleStep: one member of a JSON object as a double.

#include "json_scalar.h"
#include "payload_io.h"
#include "qv_standard_steps_sig.h"
#include "standard_steps.h"

namespace qv::steps {
namespace {

using Sig = qv_sig::JsonScalarToDoubleStep;

// Held as a std::string so the messages below can be joined with +; kThrowLines spells the name
// out again because its constexpr character pointers cannot be composed from a string built at run
// time.
const std::string kName = "JsonScalarToDoubleStep";
constexpr ThrowLines kThrowLines = {"JsonScalarToDoubleStep: out of memory",
                                    "JsonScalarToDoubleStep: unexpected exception"};

// Tests lower bounds only: a caller may pass more entries than the catalog names, and the extra
// ones are not read. It has to pass before the Sig constants index either array.
bool counts_match(std::uint64_t parameters, std::uint64_t inputs) {
  return parameters >= Sig::kParamCount && inputs >= Sig::kInputCount;
}

// Checks kind, emptiness and extraction in that order, so the output slot stays untouched until a
// value exists. With data {"temp": {"value": 21.5, "statusCode": "Good"}} and member "temp", the
// slot receives the F64 21.5 and the status is 0.
std::int32_t convert(StepContext* context, const Payload* parameters, const Payload* inputs,
                     Payload* outputs) {
  const Payload& data = inputs[Sig::I_data];
  // The reader delivers JSON; a string holding JSON text is read the same way.
  if (data.storage_kind != QV_STORAGE_JSON && data.storage_kind != QV_STORAGE_STRING)
    return report_failure(kName + ": input 'data' expected JSON (kind 6) or STRING (kind 5), got " +
                          kind_name(data.storage_kind));
  // A null pointer and a zero size both come back from payload_text as an empty view, so this one
  // test covers them.
  if (payload_text(data).empty()) return report_failure(kName + ": input 'data' is empty");
  auto value = extract_json_scalar(payload_text(data), payload_text(parameters[Sig::P_member]));
  // Printed without kName in front, since the extractor's error is already the complete line.
  if (!value) return report_failure(value.error());
  if (!write_f64(context, outputs[Sig::O_value], *value))
    return report_failure(kName + ": no memory for the output");
  return 0;
}

}  // namespace

std::int32_t json_scalar_to_double_call(StepContext* context, const Payload* parameters,
                                        std::uint64_t parameter_count, const Payload* inputs,
                                        std::uint64_t input_count, Payload* outputs,
                                        std::uint64_t output_count) noexcept {
  // The count check sits inside the guard because building its message can allocate, and an
  // exception leaving this noexcept function would end the process.
  return call_guarded(kThrowLines, [&] {
    if (!counts_match(parameter_count, input_count) || output_count < Sig::kOutputCount)
      return report_failure(kName + ": called with fewer parameters or ports than its catalog");
    return convert(context, parameters, inputs, outputs);
  });
}

std::int32_t json_scalar_to_double_validate(StepContext*, const Payload* parameters,
                                            std::uint64_t parameter_count, const Payload*,
                                            std::uint64_t input_count,
                                            DiagnosticList* diagnostics) noexcept {
  return validate_guarded([&] {
    if (!counts_match(parameter_count, input_count)) {
      // The finding travels in the diagnostics and the status stays 0; a non-zero status means
      // that the validation itself could not run. Returning here also keeps the parameter below
      // from being read out of range.
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR,
                           "JsonScalarToDoubleStep: fewer parameters or ports than its catalog");
      return 0;
    }
    const Payload& member = parameters[Sig::P_member];
    // Only the storage kind is tested. An empty text passes, because the extractor takes it as a
    // request for the object's only member.
    if (member.storage_kind != QV_STORAGE_STRING) {
      const std::string message =
          kName + ": parameter 'member' must be a string, got " + kind_name(member.storage_kind);
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR, message.c_str());
    }
    return 0;
  });
}

}  // namespace qv::steps
