// Lists one of its steps twice; the repeat must not count as a second step
// or as a duplicate implementation.

#include <cstdint>

#include "qv/step_plugin.h"

namespace {

const char* const kSteps[] = {"urn:qv-test:plug_repeat#one", "urn:qv-test:plug_repeat#two",
                              "urn:qv-test:plug_repeat#one"};

std::int32_t call_any(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                      std::uint64_t, qv::Payload*, std::uint64_t) noexcept {
  return 0;
}

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 3;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char*, qv::StepVTable* out) {
  *out = qv::StepVTable{nullptr, "sig-repeat", call_any, nullptr};
  return 0;
}
