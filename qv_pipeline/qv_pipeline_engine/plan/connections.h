#pragma once

// Connections become edges with resolved ports and checked datatypes; the
// nodes are then arranged into levels, which refuses cycles.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "document/json_ld.h"
#include "document/pipeline_spec.h"
#include "plan/execution_plan.h"

namespace qv::plan {

// Pipeline node id -> position in the plan; a repeated id names its last node.
using NodeIdIndex = std::unordered_map<std::string, std::int32_t>;

[[nodiscard]] NodeIdIndex index_node_ids(const std::vector<document::PipelineNode>& nodes);

// Ports are also named by local name (the part after the last '#' or '/').
using document::local_name;

// Index of the port whose key equals the text, else of the first whose local
// name equals the text's local name; -1 when none does.
[[nodiscard]] std::int32_t find_port_index(const std::vector<catalog::PortDescriptor>& ports,
                                           std::string_view key);

// Places every node in waves of a breadth-first topological sort; false when
// a cycle (or an edge naming no node) keeps some node from being placed.
// Whether the output port may feed the input port; the "Incompatible
// connection" message (with its hint) when not.
[[nodiscard]] std::expected<void, std::string> check_datatypes(
    const document::PipelineConnection& connection, const catalog::PortDescriptor& output,
    const catalog::PortDescriptor& input, const catalog::TypeRegistry& registry);

[[nodiscard]] bool compute_levels(std::size_t node_count, const std::vector<PlanEdge>& edges,
                                  std::vector<std::vector<std::int32_t>>& levels);

// Turns the connections into the plan's edges, records them at their nodes and
// computes the levels. Runs after every node is in the plan; the first problem
// is the user message.
[[nodiscard]] std::expected<void, std::string> connect_nodes(
    const std::vector<document::PipelineConnection>& connections, const NodeIdIndex& node_ids,
    const catalog::TypeRegistry& registry, ExecutionPlan& plan);

// The same, letting go of each connection as soon as its edge is made and
// leaving the list empty: a large pipeline's text is then not held twice.
[[nodiscard]] std::expected<void, std::string> connect_nodes(
    std::vector<document::PipelineConnection>&& connections, const NodeIdIndex& node_ids,
    const catalog::TypeRegistry& registry, ExecutionPlan& plan);

}  // namespace qv::plan
