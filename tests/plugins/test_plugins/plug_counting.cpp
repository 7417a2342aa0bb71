// Counts how often the host asks it to resolve a step, so tests can see the
// host's cache at work. One step resolves, the other never does.

#include <cstdint>
#include <string_view>

#include "qv/step_plugin.h"

namespace {

const char* const kSteps[] = {"urn:qv-test:plug_counting#ok", "urn:qv-test:plug_counting#fails"};

std::uint64_t resolve_calls = 0;

std::int32_t call_ok(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                     std::uint64_t, qv::Payload*, std::uint64_t) noexcept {
  return 0;
}

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 2;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  ++resolve_calls;
  if (std::string_view(step_iri) != kSteps[0]) return 1;
  *out = qv::StepVTable{nullptr, "sig-ok", call_ok, nullptr};
  return 0;
}

// Read by tests through the loaded library.
QV_PLUGIN_EXPORT std::uint64_t qv_test_resolve_calls() { return resolve_calls; }
