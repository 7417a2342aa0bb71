// A plugin that implements no step; the host still keeps and counts it.

#include <cstdint>

#include "qv/step_plugin.h"

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const**) { return 0; }

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char*, qv::StepVTable*) { return 1; }
