// A faulty plugin whose listing throws a C++ exception across the interface.

#include <cstdint>
#include <stdexcept>

#include "qv/step_plugin.h"

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const**) {
  throw std::runtime_error("listing broke");
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char*, qv::StepVTable*) { return 1; }
