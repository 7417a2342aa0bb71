// Exports only qv_list_steps: not a plugin, its step must not be indexed.

#include <cstdint>

#include "qv/step_plugin.h"

namespace {
const char* const kSteps[] = {"urn:qv-test:plug_listonly#step"};
}

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 1;
}
