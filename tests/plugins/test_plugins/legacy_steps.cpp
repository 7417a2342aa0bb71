// A plugin built against the header as it was before the extension record
// (tests/plugins/legacy_header comes first on its include path): a source of
// 1, 2, 3 ... one value per call, and a recorder that appends every value it
// receives to the file its "path" parameter names.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "legacy_steps_sig.h"
#include "qv/step_plugin.h"

#ifdef QV_STEP_EXTENSION_VERSION
#error "legacy_steps must be built against the header without the extension record"
#endif

namespace {

std::atomic<int> ramp_calls{0};

std::int32_t ramp(qv::StepContext* context, const qv::Payload*, std::uint64_t, const qv::Payload*,
                  std::uint64_t, qv::Payload* outputs, std::uint64_t) {
  const double value = ++ramp_calls;
  void* block = context->allocator->alloc(sizeof value, context->allocator->user);
  if (block == nullptr) return 1;
  std::memcpy(block, &value, sizeof value);
  outputs[qv_sig::Ramp::O_value] = qv::Payload{QV_STORAGE_F64, 0, block, sizeof value};
  return 0;
}

std::int32_t record(qv::StepContext*, const qv::Payload* parameters, std::uint64_t,
                    const qv::Payload* inputs, std::uint64_t, qv::Payload*, std::uint64_t) {
  const qv::Payload& path = parameters[qv_sig::Record::P_path];
  const qv::Payload& input = inputs[qv_sig::Record::I_value];
  if (input.storage_kind != QV_STORAGE_F64 || input.size != sizeof(double)) return 1;
  double value = 0;
  std::memcpy(&value, input.data, sizeof value);
  std::FILE* out =
      std::fopen(std::string(static_cast<const char*>(path.data), path.size).c_str(), "ab");
  if (out == nullptr) return 1;
  std::fprintf(out, "%g\n", value);
  std::fclose(out);
  return 0;
}

const char* const kSteps[] = {qv_generated::kRampIri, qv_generated::kRecordIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return sizeof kSteps / sizeof kSteps[0];
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  if (std::strcmp(step_iri, qv_generated::kRampIri) == 0) {
    *out = qv::StepVTable{nullptr, qv_generated::kRampSigHash, ramp, nullptr};
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kRecordIri) == 0) {
    *out = qv::StepVTable{nullptr, qv_generated::kRecordSigHash, record, nullptr};
    return 0;
  }
  return 1;
}
