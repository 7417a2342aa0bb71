// Lists null entries between its two steps; only the two count.

#include <cstdint>
#include <string_view>

#include "qv/step_plugin.h"

namespace {

// Hands out a step table with nulls at its start, middle and end, and resolves whatever IRI it is
// given to one shared call that does nothing.
const char* const kSteps[] = {nullptr, "urn:qv-test:plug_nulls#first", nullptr,
                              "urn:qv-test:plug_nulls#second", nullptr};

std::int32_t call_any(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                      std::uint64_t, qv::Payload*, std::uint64_t) noexcept {
  return 0;
}

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  // Counts the nulls too: with 2, the second step would be out of reach.
  return 5;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char*, qv::StepVTable* out) {
  *out = qv::StepVTable{nullptr, "sig-nulls", call_any, nullptr};
  return 0;
}
