// A step that keeps a copy of the parameter payloads of its last call, so the
// plan tests can check the bytes exactly as a step receives them.

#include <cstring>
#include <string>
#include <vector>

#include "plan_recorder_sig.h"
#include "qv/step_plugin.h"

namespace {

using Step = qv_sig::RecorderStep;

struct Recorded {
  std::int32_t kind = 0;
  bool has_data = false;
  std::string bytes;
};

std::vector<Recorded> g_recorded;
std::int64_t g_count = 0;  // the count parameter, read through its index constant

std::int32_t record(qv::StepContext*, const qv::Payload* parameters, std::uint64_t parameter_count,
                    const qv::Payload*, std::uint64_t input_count, qv::Payload*,
                    std::uint64_t output_count) {
  if (parameter_count != Step::kParamCount || input_count != Step::kInputCount ||
      output_count != Step::kOutputCount) {
    return 3;
  }
  g_recorded.clear();
  for (std::uint64_t i = 0; i < parameter_count; ++i) {
    const qv::Payload& p = parameters[i];
    Recorded r;
    r.kind = p.storage_kind;
    r.has_data = p.data != nullptr;
    if (p.data != nullptr) r.bytes.assign(static_cast<const char*>(p.data), p.size);
    g_recorded.push_back(std::move(r));
  }
  const qv::Payload& count = parameters[Step::P_count];
  if (count.storage_kind != QV_STORAGE_I64 || count.size != sizeof g_count) return 4;
  std::memcpy(&g_count, count.data, sizeof g_count);
  return 0;
}

const char* const kSteps[] = {qv_generated::kRecorderStepIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 1;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  if (std::strcmp(step_iri, qv_generated::kRecorderStepIri) != 0) return 1;
  *out = qv::StepVTable{nullptr, qv_generated::kRecorderStepSigHash, record, nullptr};
  return 0;
}

// Number of parameters the last call received.
QV_PLUGIN_EXPORT std::uint64_t plan_recorder_count() { return g_recorded.size(); }

// The index-th parameter of the last call: its kind, whether it had a data
// pointer, and its bytes (valid until the next call).
QV_PLUGIN_EXPORT const char* plan_recorder_parameter(std::uint64_t index, std::int32_t* kind,
                                                     std::int32_t* has_data, std::uint64_t* size) {
  const Recorded& r = g_recorded.at(index);
  *kind = r.kind;
  *has_data = r.has_data ? 1 : 0;
  *size = r.bytes.size();
  return r.bytes.data();
}

// The count parameter as the step decoded it.
QV_PLUGIN_EXPORT std::int64_t plan_recorder_count_value() { return g_count; }
