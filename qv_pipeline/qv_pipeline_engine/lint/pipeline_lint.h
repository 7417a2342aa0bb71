#pragma once

// The lint of --dry-run: every problem of a pipeline it can find, each with
// its place, where a run stops at the first one and names no place for some.

#include <string>
#include <vector>

#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "lint/findings.h"
#include "plan/execution_plan.h"
#include "plugins/plugin_host.h"

namespace qv::lint {

struct LintSources {
  std::string pipeline_path;
  // What the start-up stages got as far as they came; null when not read.
  const catalog::TypeRegistry* registry = nullptr;
  const catalog::StepCatalog* catalog = nullptr;
  plugins::PluginHost* host = nullptr;  // asked for the nodes' plugin steps
};

// Findings in the document: its members, nodes, parameters and connections,
// and against the catalog when there is one.
[[nodiscard]] Findings lint_pipeline(const LintSources& sources);

// The plan as far as the document and the catalog allow, for --graph when
// plan building failed: every node with an id (an unknown step without
// ports), every connection whose nodes and ports are found, and the levels
// of those (none on a cycle). Nodes are not bound to entry points.
[[nodiscard]] plan::ExecutionPlan partial_plan(const LintSources& sources);

// Findings about command-line arguments the engine does not know and skips.
[[nodiscard]] Findings lint_arguments(const std::vector<std::string>& unknown_arguments,
                                      const std::vector<std::string>& known_options);

}  // namespace qv::lint
