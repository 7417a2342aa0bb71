#pragma once

// What --dry-run prints after the start-up stages: every problem the lint
// finds, one line each on standard error, and the exit code they make.

#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "driver/engine_options.h"
#include "plugins/plugin_host.h"

namespace qv::driver {

// What the stages got as far as they came; null where a stage did not come.
struct StageResults {
  const catalog::TypeRegistry* registry = nullptr;
  const catalog::StepCatalog* catalog = nullptr;
  plugins::PluginHost* host = nullptr;  // once the plugins are loaded
  bool plan_built = false;
};

// Prints the findings and returns the exit code: `stage_code` when a stage
// failed, else 1 for an error (or, with --strict, a warning), else 0. When
// plan building did not come to its end, "--graph" gets the plan as far as it
// could be built, so the author sees where it breaks.
int report_lint(const EngineOptions& options, const StageResults& stages, int stage_code);

}  // namespace qv::driver
