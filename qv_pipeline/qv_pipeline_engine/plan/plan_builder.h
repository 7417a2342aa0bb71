#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "document/pipeline_spec.h"
#include "plan/execution_plan.h"
#include "plugins/plugin_host.h"

namespace qv::plan {

// 1 for the two steps built into the engine (exact IRI), 0 otherwise.
[[nodiscard]] std::int32_t builtin_kind_of(std::string_view step_iri);

// The entry points of a built-in step by its IRI (null for none). The caller
// hands over the built-in step table (builtins::builtin_vtable), so that the
// plan does not depend on the steps that run on it.
using BuiltinVTables = const StepVTable* (*)(std::string_view step_iri);

// Binds every pipeline node to its catalog step and implementation, parses
// its parameters, resolves the connections and computes the levels. Stops at
// the first problem with its message. The plan's vtable pointers stay valid
// as long as the host lives, also across later loads of plugins.
[[nodiscard]] std::expected<ExecutionPlan, std::string> build_execution_plan(
    const document::PipelineSpec& spec, const catalog::StepCatalog& catalog,
    const catalog::TypeRegistry& registry, plugins::PluginHost& host, BuiltinVTables builtins);

// The same, letting go of the pipeline's nodes and connections as they become
// part of the plan, so that a large pipeline is not held twice; they are left
// empty, the pipeline's other members untouched.
[[nodiscard]] std::expected<ExecutionPlan, std::string> build_execution_plan(
    document::PipelineSpec&& spec, const catalog::StepCatalog& catalog,
    const catalog::TypeRegistry& registry, plugins::PluginHost& host, BuiltinVTables builtins);

}  // namespace qv::plan
