// basic-io/OpcuaSamplesToRowsStep: the reader's answer, samples included, as
// the rows the tessary sink stores.

#include "opcua_rows.h"
#include "payload_io.h"
#include "qv_standard_steps_sig.h"
#include "standard_steps.h"

namespace qv::steps {
namespace {

using Sig = qv_sig::OpcuaSamplesToRowsStep;

const std::string kName = "OpcuaSamplesToRowsStep";
constexpr ThrowLines kThrowLines = {"OpcuaSamplesToRowsStep: out of memory",
                                    "OpcuaSamplesToRowsStep: unexpected exception"};
// Status that tells the engine "no output yet": an iteration without a new
// sample stores nothing instead of an empty batch.
constexpr std::int32_t kNoOutputYet = 2;

}  // namespace

std::int32_t opcua_samples_to_rows_call(StepContext* context, const Payload*, std::uint64_t,
                                        const Payload* inputs, std::uint64_t input_count,
                                        Payload* outputs, std::uint64_t output_count) noexcept {
  return call_guarded(kThrowLines, [&] {
    if (input_count < Sig::kInputCount || output_count < Sig::kOutputCount)
      return report_failure(kName + ": called with fewer ports than its catalog");
    const Payload& data = inputs[Sig::I_data];
    if (data.storage_kind != QV_STORAGE_JSON && data.storage_kind != QV_STORAGE_STRING)
      return report_failure(kName +
                            ": input 'data' expected JSON (kind 6) or STRING (kind 5), got " +
                            kind_name(data.storage_kind));
    auto rows = opcua_rows(payload_text(data));
    if (!rows) return report_failure(kName + ": " + rows.error());
    if (rows->empty()) return kNoOutputYet;
    if (!write_json(context, outputs[Sig::O_rows], *rows))
      return report_failure(kName + ": no memory for the output");
    return 0;
  });
}

}  // namespace qv::steps
