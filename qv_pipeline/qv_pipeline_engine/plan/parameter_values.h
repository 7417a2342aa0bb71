#pragma once

// Parameter values: which text supplies a parameter's value, its bytes by
// storage kind, and the checks against the parameter's constraints.

#include <expected>
#include <string>
#include <string_view>

#include "catalog/step_catalog.h"
#include "catalog/storage_kind.h"
#include "document/pipeline_spec.h"
#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::plan {

// The JSON text for the parameter: the node's value by key, else its binding
// by IRI, else the default, else "null"; a required parameter without any of
// them fails with the user message.
[[nodiscard]] std::expected<std::string, std::string> resolve_parameter_value(
    const document::PipelineNode& node, const catalog::ParameterDescriptor& parameter);

// Parses the text as exactly one JSON value and converts it by storage kind;
// the bytes go into a new buffer of the plan's parameter storage, which the
// payload points to. Nothing is appended on failure; the error is only a
// reason (make_parameter_value turns it into the user message).
[[nodiscard]] std::expected<Payload, std::string> parse_parameter_value(std::string_view text,
                                                                        catalog::StorageKind kind,
                                                                        ExecutionPlan& plan);

// Required, allowed values, then bounds; the first failure is the user message.
[[nodiscard]] std::expected<void, std::string> check_parameter_value(
    const catalog::ParameterDescriptor& parameter, const Payload& payload,
    std::string_view node_id);

// The three above in order: the parameter's value as the step receives it, or
// the user message.
[[nodiscard]] std::expected<Payload, std::string> make_parameter_value(
    const document::PipelineNode& node, const catalog::ParameterDescriptor& parameter,
    ExecutionPlan& plan);

// Fixed notation with six decimals, as printf's "%f" in the C locale, whatever
// the process locale.
[[nodiscard]] std::string format_fixed6(double value);

}  // namespace qv::plan
