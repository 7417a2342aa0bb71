/*
 * Derives from a plan the flat arrays an iteration runs on, and replaces the shared copy only when
 * the result differs. Slots are numbered first, then each slot's writers are counted, and only
 * then are the deliveries listed, because they carry both results. The new layout is built in a
 * scratch copy and compared, so an unchanged plan leaves the arrays the workers read unwritten.
 * Pending counts and multi-input lists are reset separately, when the nodes did not do it
 * themselves.
 */
#include "executor/run_layout.h"

namespace qv::executor {
namespace {

bool valid_index(std::int32_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

// Filled through plain pointers where it counts: the plan's nodes and edges
// are walked every iteration.
void build_layout(const plan::ExecutionPlan& plan, RunLayout& layout) {
  const std::size_t node_count = plan.nodes.size();
  const std::size_t edge_count = plan.edges.size();
  const plan::PlanNode* const nodes = plan.nodes.data();
  const plan::PlanEdge* const edges = plan.edges.data();
  layout.slot_offset.resize(node_count + 1);
  layout.pending.resize(node_count);
  layout.units.resize(node_count);
  layout.sources.clear();
  std::size_t* const offsets = layout.slot_offset.data();
  std::size_t slot_count = 0;
  for (std::size_t n = 0; n < node_count; ++n) {
    offsets[n] = slot_count;
    slot_count += nodes[n].descriptor->inputs.size();
  }
  // The extra entry lets offsets[n + 1] - offsets[n] give a node's input count, for the last node
  // too. Nodes with 2, 0 and 3 inputs give offsets 0, 2, 2, 5.
  offsets[node_count] = slot_count;
  layout.slot_kind.assign(slot_count, InputSlotKind{});
  InputSlotKind* const kinds = layout.slot_kind.data();
  layout.multi_lists = 0;
  for (std::size_t n = 0; n < node_count; ++n) {
    const plan::PlanNode& node = nodes[n];
    const std::vector<catalog::PortDescriptor>& ports = node.descriptor->inputs;
    const std::size_t port_count = ports.size();
    for (std::size_t p = 0; p < port_count; ++p) {
      if (!ports[p].is_multi) [[likely]]
        continue;
      kinds[offsets[n] + p] = {InputSlotKind::kMultiList, layout.multi_lists++};
    }
    // Two connections between the same ports count twice.
    std::int32_t pending = 0;
    for (std::int32_t e : node.in_edges) {
      // An edge aimed at an input the node does not have is never delivered, so the node must not
      // wait for it.
      if (valid_index(e, edge_count) && valid_index(edges[e].target_port_index, port_count))
        ++pending;
    }
    layout.pending[n] = pending;
    layout.units[n] = node.reserved_threads;
    if (pending == 0) layout.sources.push_back(static_cast<std::int32_t>(n));
  }
  // Writers are counted over the edges themselves, as deliveries go through
  // them, whichever in_edges list names them.
  for (std::size_t e = 0; e < edge_count; ++e) {
    const plan::PlanEdge& edge = edges[e];
    const std::int32_t t = edge.target_node_index;
    // The node index is tested first because the port test reads offsets at t and t + 1.
    if (!valid_index(t, node_count) ||
        !valid_index(edge.target_port_index, offsets[t + 1] - offsets[t]))
      continue;
    InputSlotKind::Writers& writers = kinds[offsets[t] + edge.target_port_index].writers;
    // A multi-input slot matches neither case and stays kMultiList, however many edges reach it.
    if (writers == InputSlotKind::kNoWriter)
      writers = InputSlotKind::kOneWriter;
    else if (writers == InputSlotKind::kOneWriter)
      writers = InputSlotKind::kSeveralWriters;
  }
  layout.delivery_offset.resize(node_count + 1);
  layout.deliveries.clear();
  for (std::size_t n = 0; n < node_count; ++n) {
    layout.delivery_offset[n] = static_cast<std::uint32_t>(layout.deliveries.size());
    const std::size_t output_count = nodes[n].descriptor->outputs.size();
    for (std::int32_t e : nodes[n].out_edges) {
      if (!valid_index(e, edge_count)) continue;
      const plan::PlanEdge& edge = edges[e];
      // An edge listed under a node that is not its source is skipped like an
      // out-of-range one: an edge has one writer, its source.
      if (edge.source_node_index != static_cast<std::int32_t>(n)) continue;
      if (!valid_index(edge.source_port_index, output_count)) continue;
      const std::int32_t t = edge.target_node_index;
      if (!valid_index(t, node_count)) continue;
      if (!valid_index(edge.target_port_index, offsets[t + 1] - offsets[t])) continue;
      const std::size_t slot = offsets[t] + static_cast<std::size_t>(edge.target_port_index);
      // The slot's kind is copied into the delivery, so the writer counts above must be final by
      // now.
      layout.deliveries.push_back(Delivery{static_cast<std::uint32_t>(slot), t,
                                           static_cast<std::uint32_t>(edge.source_port_index), e,
                                           kinds[slot]});
    }
  }
  layout.delivery_offset[node_count] = static_cast<std::uint32_t>(layout.deliveries.size());
}

}  // namespace

void prepare_run_memory(const plan::ExecutionPlan& plan, RunMemory& memory) {
  // The scratch layout keeps its vectors' capacity between calls, so rebuilding a plan of the same
  // size usually allocates nothing.
  build_layout(plan, memory.next);
  const RunLayout& layout = memory.layout;
  const bool changed = !(memory.next == layout);
  if (changed) {
    // Everything is allocated before anything is replaced: memory that ran
    // out halfway leaves the old layout whole, to be compared again.
    RunLayout copy = memory.next;
    std::vector<Payload> slots(copy.slot_kind.size(), Payload{});
    std::vector<std::vector<LabelledPayload>> lists(copy.multi_lists);
    std::unique_ptr<NodeSync[]> sync;
    std::vector<std::uint32_t> run_ns;
    // Another node count also makes the layouts differ, so testing it inside this branch is
    // enough. With the same count, the locks and the measured run times are kept even though the
    // layout changed.
    if (memory.node_count != plan.nodes.size()) {
      sync = std::make_unique<NodeSync[]>(plan.nodes.size());
      run_ns.assign(plan.nodes.size(), 0);
    }
    // From here on there are only moves, which cannot fail, so layout, slots and lists change
    // together.
    memory.layout = std::move(copy);
    memory.input_slots = std::move(slots);
    memory.multi_inputs = std::move(lists);
    if (sync) {
      memory.node_sync = std::move(sync);
      memory.run_ns = std::move(run_ns);
      memory.node_count = plan.nodes.size();
    }
  }
  // `layout` refers to memory.layout and so already shows the new counts after a replacement.
  // Relaxed stores are enough because no worker is running.
  if (changed || !memory.reset_by_nodes) {
    for (std::size_t n = 0; n < memory.node_count; ++n)
      memory.node_sync[n].pending.store(layout.pending[n], std::memory_order_relaxed);
    for (std::vector<LabelledPayload>& list : memory.multi_inputs) list.clear();
  }
  // Cleared until the caller sets it after a full run, so an iteration that fails or throws makes
  // the next call reset everything.
  memory.reset_by_nodes = false;
}

}  // namespace qv::executor
