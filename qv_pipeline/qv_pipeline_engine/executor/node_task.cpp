#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "executor/fault_injection.h"
#include "executor/numeric_env.h"
#include "executor/run_state.h"
#include "executor/trace_buffer.h"
#include "plan/node_call.h"

namespace qv::executor {
namespace {

bool valid_index(std::int32_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

// Renders the node's multi-input ports as JSON objects in alloc memory, into
// the node's own slots (a multi-input port's slot receives no delivery).
// Inlined into both kinds of run, as it was when there was one: the loop is
// all most nodes do here, and a call would cost them more than it.
[[gnu::always_inline]] inline bool render_multi_inputs(NodeRunState& state, std::int32_t n) {
  for (std::size_t slot = state.slot_offset[n]; slot < state.slot_offset[n + 1]; ++slot) {
    const InputSlotKind kind = state.slot_kind[slot];
    if (kind.writers != InputSlotKind::kMultiList) continue;
    check_allocation();
    std::string text;
    {
      std::lock_guard lock(state.node_sync[n].lock);
      text = build_multi_input_json(state.multi_inputs[kind.multi_list]);
    }
    void* block = state.allocator.alloc(text.size(), state.allocator.user);
    if (block == nullptr) return false;
    std::memcpy(block, text.data(), text.size());
    state.input_slots[slot] = Payload{QV_STORAGE_JSON, 0, block, text.size()};
  }
  return true;
}

// Plugin steps and built-in ones alike: a vtable without a call entry is
// refused here rather than called.
std::int32_t call_step(const plan::PlanNode& node, StepContext& context,
                       std::span<const Payload> inputs, std::span<Payload> outputs) {
  if (node.vtable == nullptr || node.vtable->call == nullptr) return -1;
  return node.vtable->call(&context, node.values.data(), node.values.size(), inputs.data(),
                           inputs.size(), outputs.data(), outputs.size());
}

// A step that throws across the interface has failed; nothing escapes.
std::int32_t guarded_call(const plan::PlanNode& node, StepContext& context,
                          std::span<const Payload> inputs, std::span<Payload> outputs) noexcept {
  try {
    return call_step(node, context, inputs, outputs);
  } catch (...) {
    return -1;
  }
}

void deliver(NodeRunState& state, std::int32_t n, std::span<const Payload> outputs,
             std::vector<std::int32_t>& made_ready) {
  const std::span<const plan::PlanEdge> edges(state.plan.edges);
  const std::size_t node_count = state.plan.nodes.size();
  for (std::int32_t e : state.plan.nodes[n].out_edges) {
    if (!valid_index(e, edges.size())) continue;
    const plan::PlanEdge& edge = edges[e];
    // An edge listed under a node that is not its source is skipped like an
    // out-of-range one: an edge has one writer, its source.
    if (edge.source_node_index != n) continue;
    if (!valid_index(edge.source_port_index, outputs.size())) continue;
    const std::int32_t t = edge.target_node_index;
    if (!valid_index(t, node_count)) continue;
    // The target's slots tell its port count without a visit to its descriptor.
    const std::size_t first_slot = state.slot_offset[t];
    if (!valid_index(edge.target_port_index, state.slot_offset[t + 1] - first_slot)) continue;
    const std::size_t slot = first_slot + edge.target_port_index;
    const Payload& value = outputs[edge.source_port_index];
    if (const InputSlotKind kind = state.slot_kind[slot];
        kind.writers == InputSlotKind::kMultiList) {
      check_allocation();
      std::lock_guard lock(state.node_sync[t].lock);
      state.multi_inputs[kind.multi_list].emplace_back(
          edge.label.empty() ? edge.source_port_key : edge.label, value);
    } else if (kind.writers == InputSlotKind::kSeveralWriters) {
      std::lock_guard lock(state.node_sync[t].lock);
      state.input_slots[slot] = value;
    } else {
      state.input_slots[slot] = value;
    }
    if (state.node_sync[t].pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
      made_ready.push_back(t);
  }
}

// After the call: deliver the outputs, or stop early, or fail. Returns
// whether the node completed.
bool finish(NodeRunState& state, std::int32_t n, std::int32_t status,
            std::span<const Payload> outputs, std::vector<std::int32_t>& made_ready) {
  const plan::PlanNode& node = state.plan.nodes[n];
  if (status == 0) {
    deliver(state, n, outputs, made_ready);
    return true;
  }
  if (status == 2 && node.may_end_iteration) {
    state.stop_early.store(true, std::memory_order_release);
    return true;
  }
  record_failure(state, "Execution failed for node " + node.id);
  return false;
}

// Most steps have a handful of outputs; their array lives on the stack.
constexpr std::size_t kStackOutputs = 16;

// The probe of a run nobody records: its calls compile to nothing.
struct NoProbe {
  void started(std::uint64_t, std::uint64_t) {}
  void called(std::int32_t, std::span<const Payload>, std::span<const Payload>) {}
  void no_input_memory() {}
};

template <typename Probe>
bool execute(NodeRunState& state, NodeTask task, std::vector<std::int32_t>& made_ready,
             Probe& probe) {
  if (state.failed.load(std::memory_order_acquire)) return false;
  if (state.stop_request.load(std::memory_order_relaxed)) [[unlikely]] {
    state.interrupted.store(true, std::memory_order_relaxed);
    return false;
  }
  const std::int32_t n = task.node;
  const plan::PlanNode& node = state.plan.nodes[n];
  probe.started(task.units, node.step_threads);

  // The step reads its inputs straight from the node's slots, without a lock
  // or a copy: every delivery to this node happened before the one that made
  // it ready (the pending count's read-modify-writes order them), and none
  // comes after it.
  if (!render_multi_inputs(state, n)) {
    probe.no_input_memory();
    record_failure(state, "Failed to allocate multi-input payload for node " + node.id);
    return false;
  }
  const std::span<const Payload> inputs(state.input_slots.data() + state.slot_offset[n],
                                        state.slot_offset[n + 1] - state.slot_offset[n]);
  const std::size_t output_count = node.descriptor->outputs.size();
  std::array<Payload, kStackOutputs> stack_outputs;  // only the first output_count are used
  std::vector<Payload> heap_outputs;
  Payload* output_data = stack_outputs.data();
  if (output_count > kStackOutputs) {
    check_allocation();
    heap_outputs.resize(output_count);
    output_data = heap_outputs.data();
  }
  const std::span<Payload> outputs(output_data, output_count);
  std::fill(outputs.begin(), outputs.end(), Payload{});

  plan::NodeCallContext node_context{StepContext{&state.allocator, nullptr}, &node};
  StepContext& context = node_context.step;
  if (step_scope_is_plain(state.budget, node)) {
    StepThreadInfo thread_info = step_thread_info(state.budget, node);
    context.thread_info = &thread_info;
    const std::int32_t status = guarded_call(node, context, inputs, outputs);
    probe.called(status, inputs, outputs);
    return finish(state, n, status, outputs, made_ready);
  }
  // Deliveries happen inside the scope: a node running alone keeps the
  // environment lock until its outputs are delivered. The scope puts the
  // environment back however this ends.
  StepEnvScope scope;
  open_step_env_scope(state.budget, node, context, scope);
  const std::int32_t status = guarded_call(node, context, inputs, outputs);
  probe.called(status, inputs, outputs);
  return finish(state, n, status, outputs, made_ready);
}

template <typename Probe>
bool run_guarded(NodeRunState& state, NodeTask task, std::vector<std::int32_t>& made_ready,
                 Probe& probe) noexcept {
  // Only the engine's own allocations can throw here: steps are called
  // behind a guard of their own.
  try {
    return execute(state, task, made_ready, probe);
  } catch (const std::bad_alloc&) {
    record_untold_failure(state, task.node, kOutOfMemory);
  } catch (...) {
    record_untold_failure(state, task.node, kUnexpectedException);
  }
  return false;
}

// The run with its record: times, sizes, outcome, and when the nodes it
// completed became ready. Kept out of run_node, whose unrecorded path stays
// as short as it was.
[[gnu::noinline]] bool run_recorded(NodeRunState& state, NodeTask task,
                                    std::vector<std::int32_t>& made_ready) noexcept {
  TraceBuffer& buffer = *state.trace;
  NodeRunRecord& record = buffer.nodes[task.node];
  const std::uint32_t before = record.iteration;
  NodeRunProbe probe{buffer, record};
  const bool completed = run_guarded(state, task, made_ready, probe);
  if (record.iteration == before) return completed;  // skipped after a failure: not a run
  record.end = trace_now(buffer);
  if (completed) record.outcome = record.status == 0 ? RunOutcome::kOk : RunOutcome::kStoppedEarly;
  for (std::int32_t ready : made_ready) {
    buffer.nodes[ready].ready = record.end;
    buffer.nodes[ready].ready_iteration = buffer.iteration;
  }
  return completed;
}

}  // namespace

NodeRunState::NodeRunState(const plan::ExecutionPlan& plan_in, const ThreadBudget& budget_in,
                           PayloadAllocator allocator_in, const std::atomic<bool>& stop_request_in)
    : plan(plan_in),
      budget(budget_in),
      allocator(allocator_in),
      node_sync(std::make_unique<NodeSync[]>(plan_in.nodes.size())),
      units(plan_in.nodes.size()),
      stop_request(stop_request_in) {
  // An iteration of short steps spends a good part of its time here, so the
  // arrays are sized once and filled through plain pointers: a push_back's
  // capacity check per port and per node cost more than the rest of the loop.
  const std::size_t node_count = plan.nodes.size();
  const std::size_t edge_count = plan.edges.size();
  const plan::PlanNode* const nodes = plan.nodes.data();
  const plan::PlanEdge* const edges = plan.edges.data();
  slot_offset.resize(node_count + 1);
  ready_queue.reserve(node_count);
  std::size_t* const offsets = slot_offset.data();
  std::uint64_t* const node_units = units.data();
  std::size_t slot_count = 0;
  for (std::size_t n = 0; n < node_count; ++n) {
    offsets[n] = slot_count;
    slot_count += nodes[n].descriptor->inputs.size();
  }
  offsets[node_count] = slot_count;
  slot_kind.assign(slot_count, InputSlotKind{});
  input_slots.assign(slot_count, Payload{});
  InputSlotKind* const kinds = slot_kind.data();
  for (std::size_t n = 0; n < node_count; ++n) {
    const plan::PlanNode& node = nodes[n];
    const std::vector<catalog::PortDescriptor>& ports = node.descriptor->inputs;
    const std::size_t port_count = ports.size();
    for (std::size_t p = 0; p < port_count; ++p) {
      if (!ports[p].is_multi) [[likely]]
        continue;
      kinds[offsets[n] + p] = {InputSlotKind::kMultiList,
                               static_cast<std::uint32_t>(multi_inputs.size())};
      multi_inputs.emplace_back();
    }
    // Two connections between the same ports count twice.
    std::int32_t pending = 0;
    for (std::int32_t e : node.in_edges) {
      if (valid_index(e, edge_count) && valid_index(edges[e].target_port_index, port_count))
        ++pending;
    }
    node_sync[n].pending.store(pending, std::memory_order_relaxed);
    node_units[n] = node.reserved_threads;
    if (pending == 0) ready_queue.push_back(static_cast<std::int32_t>(n));
  }
  // Writers are counted over the edges themselves, as deliveries go through
  // them, whichever in_edges list names them.
  for (std::size_t e = 0; e < edge_count; ++e) {
    const plan::PlanEdge& edge = edges[e];
    const std::int32_t t = edge.target_node_index;
    if (!valid_index(t, node_count) ||
        !valid_index(edge.target_port_index, offsets[t + 1] - offsets[t]))
      continue;
    InputSlotKind::Writers& writers = kinds[offsets[t] + edge.target_port_index].writers;
    if (writers == InputSlotKind::kNoWriter)
      writers = InputSlotKind::kOneWriter;
    else if (writers == InputSlotKind::kOneWriter)
      writers = InputSlotKind::kSeveralWriters;
  }
}

void record_failure(NodeRunState& state, std::string message) {
  state.failed.store(true, std::memory_order_release);
  std::lock_guard lock(state.error_lock);
  state.error = std::move(message);
}

void record_untold_failure(NodeRunState& state, std::int32_t node, const char* reason) noexcept {
  {
    std::lock_guard lock(state.untold_lock);
    state.untold_node = node;
    state.untold_reason = reason;
  }
  state.failed.store(true, std::memory_order_release);
}

bool run_node(NodeRunState& state, NodeTask task, std::vector<std::int32_t>& made_ready) noexcept {
  if (state.trace != nullptr) [[unlikely]]
    return run_recorded(state, task, made_ready);
  NoProbe probe;
  return run_guarded(state, task, made_ready, probe);
}

}  // namespace qv::executor
