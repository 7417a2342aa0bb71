// Lists a step but refuses every request to resolve it.

#include <cstdint>

#include "qv/step_plugin.h"

namespace {
const char* const kSteps[] = {"urn:qv-test:plug_failing#broken"};
}

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 1;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char*, qv::StepVTable*) { return 5; }
