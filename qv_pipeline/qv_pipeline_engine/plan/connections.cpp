/*
 * Turns a pipeline's connections into the plan's edges, each node's edge lists and the levels of
 * nodes. Both connect_nodes overloads go through connect_all, which has make_edge resolve nodes
 * and ports and check datatypes, and then orders the nodes with compute_levels. The first problem
 * ends the work with a message and may leave edges already added to the plan. The plan's nodes
 * must be in place with their descriptors beforehand, in the order that index_node_ids saw.
 */
#include "plan/connections.h"

#include "document/control_bytes.h"
#include "document/vocabulary.h"

namespace qv::plan {
namespace {

using catalog::PortDescriptor;
using catalog::StorageKind;
using document::escape_control_bytes;
using document::PipelineConnection;

// Position of the node with the id, or -1.
std::int32_t find_node(const NodeIdIndex& node_ids, const std::string& id,
                       const ExecutionPlan& plan) {
  auto found = node_ids.find(id);
  if (found == node_ids.end()) return -1;
  // The index is built apart from the plan, so a position outside the plan's nodes counts as an
  // unknown id instead of being used.
  if (found->second < 0 || static_cast<std::size_t>(found->second) >= plan.nodes.size()) return -1;
  return found->second;
}

// What the number-to-row step turns into JSON.
bool is_numeric(StorageKind kind) {
  // Only decides whether the error message suggests that step; it has no say in whether a
  // connection is accepted.
  return kind == StorageKind::kF64 || kind == StorageKind::kI64 || kind == StorageKind::kBool ||
         kind == StorageKind::kVectorF64;
}

std::string incompatible_message(const PipelineConnection& connection, const PortDescriptor& output,
                                 const PortDescriptor& input) {
  std::string message = "Incompatible connection from node '" +
                        escape_control_bytes(connection.source_node) + "' port '" +
                        escape_control_bytes(connection.source_port) + "' to node '" +
                        escape_control_bytes(connection.target_node) + "' port '" +
                        escape_control_bytes(connection.target_port) + "' (output type '" +
                        escape_control_bytes(output.datatype) + "', input type '" +
                        escape_control_bytes(input.datatype) + "')";
  // The mismatches with a ready-made remedy: a JSON scalar into a number, and
  // a number into JSON (the store's sink most of all).
  if (output.datatype == document::kRdfJsonIri && input.datatype == document::kXsdDoubleIri) {
    // Matched on the two exact datatypes, unlike the next case.
    message += ". Insert step '" +
               document::vocabulary_iri(document::kJsonScalarToDoubleStepLocal) +
               "' between these ports.";
  } else if (input.datatype == document::kRdfJsonIri && is_numeric(output.storage_kind)) {
    // Goes by how the output is stored, not by its datatype, so a number with a datatype of its
    // own gets the hint as well.
    message += ". Insert step '" + document::vocabulary_iri(document::kNumberToRowStepLocal) +
               "' between these ports.";
  }
  return message;
}

}  // namespace

std::expected<void, std::string> check_datatypes(const PipelineConnection& connection,
                                                 const PortDescriptor& output,
                                                 const PortDescriptor& input,
                                                 const catalog::TypeRegistry& registry) {
  // A multi-port JSON input wraps whatever arrives into one object; only
  // vectors, whose bytes the engine cannot render, still need the registry.
  if (input.is_multi && input.storage_kind == StorageKind::kJson &&
      output.storage_kind != StorageKind::kVectorF64) {
    // Comes before the datatype checks, so here even a pair the registry would refuse is accepted.
    return {};
  }
  // A port that declares no datatype connects to anything; only two declared datatypes are
  // compared.
  if (output.datatype.empty() || input.datatype.empty()) return {};
  // The order of the arguments matters: the question is whether the output fits the input, not the
  // reverse.
  if (catalog::is_compatible_output_to_input(registry, output.datatype, input.datatype)) return {};
  return std::unexpected(incompatible_message(connection, output, input));
}

namespace {

// Builds the edge without adding it. Nodes are resolved before ports, because the port lists come
// from the nodes' descriptors, and datatypes come last, since they need both ports.
std::expected<PlanEdge, std::string> make_edge(const PipelineConnection& connection,
                                               const NodeIdIndex& node_ids,
                                               const catalog::TypeRegistry& registry,
                                               const ExecutionPlan& plan) {
  const std::int32_t source_node = find_node(node_ids, connection.source_node, plan);
  const std::int32_t target_node = find_node(node_ids, connection.target_node, plan);
  if (source_node < 0 || target_node < 0) {
    return std::unexpected(std::string("Connection references unknown node"));
  }
  const auto& outputs = plan.nodes[static_cast<std::size_t>(source_node)].descriptor->outputs;
  const auto& inputs = plan.nodes[static_cast<std::size_t>(target_node)].descriptor->inputs;
  const std::int32_t source_port = find_port_index(outputs, connection.source_port);
  const std::int32_t target_port = find_port_index(inputs, connection.target_port);
  if (source_port < 0) {
    return std::unexpected("Unknown output port key '" +
                           escape_control_bytes(connection.source_port) + "' on node '" +
                           escape_control_bytes(connection.source_node) + "'");
  }
  if (target_port < 0) {
    return std::unexpected("Unknown input port key '" +
                           escape_control_bytes(connection.target_port) + "' on node '" +
                           escape_control_bytes(connection.target_node) + "'");
  }
  auto compatible = check_datatypes(connection, outputs[static_cast<std::size_t>(source_port)],
                                    inputs[static_cast<std::size_t>(target_port)], registry);
  if (!compatible) return std::unexpected(std::move(compatible.error()));

  PlanEdge edge;
  // The edge's future position in plan.edges, right only if the caller adds it before making the
  // next one.
  edge.index = plan.edges.size();
  edge.source_node_index = source_node;
  edge.source_port_index = source_port;
  edge.target_node_index = target_node;
  edge.target_port_index = target_port;
  // The label under which a multi-input port receives the value; without one in the document, the
  // source port's local name stands in.
  edge.label = connection.target_label.empty() ? std::string(local_name(connection.source_port))
                                               : connection.target_label;
  // The key as the document wrote it, which may differ from the port's own key, since
  // find_port_index also matches by local name.
  edge.source_port_key = connection.source_port;
  return edge;
}

// Edges for the connections in order; with `taken`, each connection there is
// emptied once its edge is made.
std::expected<void, std::string> connect_all(const std::vector<PipelineConnection>& connections,
                                             const NodeIdIndex& node_ids,
                                             const catalog::TypeRegistry& registry,
                                             ExecutionPlan& plan,
                                             std::vector<PipelineConnection>* taken) {
  // Expects a plan without edges: the loop further down runs over all of plan.edges and would list
  // earlier ones in their nodes a second time.
  plan.edges.reserve(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    auto edge = make_edge(connections[i], node_ids, registry, plan);
    if (!edge) return std::unexpected(std::move(edge.error()));
    plan.edges.push_back(std::move(*edge));
    // `taken` may be the very list being read, so an entry is emptied only after its edge is made,
    // and the list keeps its length.
    if (taken != nullptr) (*taken)[i] = PipelineConnection{};
  }
  // Runs only once every connection has passed, so a refused one leaves the nodes' edge lists
  // untouched. Indices are added in the order of the connections.
  for (const PlanEdge& edge : plan.edges) {
    const auto index = static_cast<std::int32_t>(edge.index);
    plan.nodes[static_cast<std::size_t>(edge.source_node_index)].out_edges.push_back(index);
    plan.nodes[static_cast<std::size_t>(edge.target_node_index)].in_edges.push_back(index);
  }
  // make_edge has already checked every node index, so a false result here can only mean a cycle.
  if (!compute_levels(plan.nodes.size(), plan.edges, plan.levels)) {
    return std::unexpected(std::string("Pipeline has cycles (DAG check failed)"));
  }
  return {};
}

}  // namespace

NodeIdIndex index_node_ids(const std::vector<document::PipelineNode>& nodes) {
  NodeIdIndex index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Of nodes with the same id the last one wins: for ids a, b, a the index holds a at 2 and b at
    // 1.
    index.insert_or_assign(nodes[i].id, static_cast<std::int32_t>(i));
  }
  return index;
}

// Tries the full key on every port before any local name, so an exact match further down the list
// beats an earlier port that only shares the local name.
std::int32_t find_port_index(const std::vector<PortDescriptor>& ports, std::string_view key) {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].key == key) return static_cast<std::int32_t>(i);
  }
  // Here a key from another namespace matches too, and of several ports with the same local name
  // the first is taken.
  const std::string_view wanted = local_name(key);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (local_name(ports[i].key) == wanted) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// Removes nodes in waves, starting with those that have no incoming edge. A node's level is thus
// its longest path from a start: with edges 0 to 1, 0 to 2 and 1 to 2, the levels are {0}, {1} and
// {2}.
bool compute_levels(std::size_t node_count, const std::vector<PlanEdge>& edges,
                    std::vector<std::vector<std::int32_t>>& levels) {
  levels.clear();
  // Successor lists in one array, each node's slice in edge order.
  std::vector<std::size_t> in_degree(node_count, 0);
  // Counts are stored one place further on, so that running sums turn them into starts:
  // out-degrees 2, 1, 0 are held as 0, 2, 1, 0 and become 0, 2, 3, 3.
  std::vector<std::size_t> slice_start(node_count + 1, 0);
  for (const PlanEdge& edge : edges) {
    if (edge.source_node_index < 0 || edge.target_node_index < 0 ||
        static_cast<std::size_t>(edge.source_node_index) >= node_count ||
        static_cast<std::size_t>(edge.target_node_index) >= node_count) {
      // An index out of range gives the same false as a cycle, with levels still empty.
      return false;
    }
    ++in_degree[static_cast<std::size_t>(edge.target_node_index)];
    ++slice_start[static_cast<std::size_t>(edge.source_node_index) + 1];
  }
  for (std::size_t i = 0; i < node_count; ++i) slice_start[i + 1] += slice_start[i];
  std::vector<std::int32_t> successors(edges.size());
  // A moving write position for each node; slice_start itself must stay as it is, since the waves
  // below read the slices by it.
  std::vector<std::size_t> fill(slice_start.begin(), slice_start.end() - 1);
  for (const PlanEdge& edge : edges) {
    successors[fill[static_cast<std::size_t>(edge.source_node_index)]++] = edge.target_node_index;
  }

  // Nodes are never taken out: `head` moves over them, and the final size tells how many were
  // reached.
  std::vector<std::int32_t> queue;
  queue.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    if (in_degree[i] == 0) queue.push_back(static_cast<std::int32_t>(i));
  }
  std::size_t head = 0;
  while (head < queue.size()) {
    // Fixed before the wave is worked through, because nodes added meanwhile belong to the next
    // level.
    const std::size_t wave_end = queue.size();
    levels.emplace_back(queue.begin() + static_cast<std::ptrdiff_t>(head),
                        queue.begin() + static_cast<std::ptrdiff_t>(wave_end));
    for (; head < wave_end; ++head) {
      const auto node = static_cast<std::size_t>(queue[head]);
      for (std::size_t s = slice_start[node]; s < slice_start[node + 1]; ++s) {
        const auto successor = static_cast<std::size_t>(successors[s]);
        // Two edges between the same nodes were counted twice and are taken off twice, so the
        // successor still enters the queue once, after its last incoming edge.
        if (--in_degree[successor] == 0) queue.push_back(successors[s]);
      }
    }
  }
  // Nodes on a cycle, or behind one, never reach zero and stay out of the queue; levels then holds
  // only the nodes ahead of it. No nodes at all is a success without levels.
  return queue.size() == node_count;
}

std::expected<void, std::string> connect_nodes(
    const std::vector<document::PipelineConnection>& connections, const NodeIdIndex& node_ids,
    const catalog::TypeRegistry& registry, ExecutionPlan& plan) {
  // Without `taken`, the caller's connections stay as they are.
  return connect_all(connections, node_ids, registry, plan, nullptr);
}

std::expected<void, std::string> connect_nodes(
    std::vector<document::PipelineConnection>&& connections, const NodeIdIndex& node_ids,
    const catalog::TypeRegistry& registry, ExecutionPlan& plan) {
  auto connected = connect_all(connections, node_ids, registry, plan, &connections);
  // The list ends up empty on failure too, so a caller that needs the connections for an error
  // report must use the other overload.
  connections = {};
  return connected;
}

}  // namespace qv::plan
