// Exports only qv_resolve_step: not a plugin.

#include <cstdint>

#include "qv/step_plugin.h"

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char*, qv::StepVTable*) { return 0; }
