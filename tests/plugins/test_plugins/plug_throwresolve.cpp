// A faulty plugin whose resolution throws a C++ exception across the interface.

#include <cstdint>
#include <stdexcept>

#include "qv/step_plugin.h"

namespace {
const char* const kSteps[] = {"urn:qv-test:plug_throwresolve#step"};
}

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 1;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char*, qv::StepVTable*) {
  throw std::runtime_error("resolution broke");
}
