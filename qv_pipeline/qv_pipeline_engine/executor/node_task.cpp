#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "document/control_bytes.h"
#include "executor/fault_injection.h"
#include "executor/numeric_env.h"
#include "executor/run_clock.h"
#include "executor/run_state.h"
#include "executor/trace_buffer.h"
#include "plan/node_call.h"

namespace qv::executor {
namespace {

// Renders the node's multi-input ports as JSON objects in alloc memory, into
// the node's own slots (a multi-input port's slot receives no delivery).
// Inlined into both kinds of run, as it was when there was one: the loop is
// all most nodes do here, and a call would cost them more than it.
[[gnu::always_inline]] inline bool render_multi_inputs(NodeRunState& state, std::int32_t n) {
  const std::vector<std::size_t>& offsets = state.layout.slot_offset;
  for (std::size_t slot = offsets[n]; slot < offsets[n + 1]; ++slot) {
    const InputSlotKind kind = state.layout.slot_kind[slot];
    if (kind.writers != InputSlotKind::kMultiList) continue;
    check_allocation();
    std::string text;
    {
      std::lock_guard lock(state.node_sync[n].lock);
      text = build_multi_input_json(state.multi_inputs[kind.multi_list]);
      state.multi_inputs[kind.multi_list].clear();  // ready for the next iteration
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
  const RunLayout& layout = state.layout;
  const Delivery* const first = layout.deliveries.data() + layout.delivery_offset[n];
  const Delivery* const last = layout.deliveries.data() + layout.delivery_offset[n + 1];
  // The targets' lines are asked for all at once: they are most often in
  // another core's cache (the worker of the previous iteration ran there),
  // and fetched one after the other their waits would add up.
  for (const Delivery* d = first; d != last; ++d) {
    __builtin_prefetch(&state.node_sync[d->target], 1);
    __builtin_prefetch(&state.input_slots[d->slot], 1);
  }
  for (const Delivery* d = first; d != last; ++d) {
    const Payload& value = outputs[d->source_port];
    const std::int32_t t = d->target;
    if (d->kind.writers == InputSlotKind::kMultiList) {
      const plan::PlanEdge& edge = state.plan.edges[static_cast<std::size_t>(d->edge)];
      check_allocation();
      std::lock_guard lock(state.node_sync[t].lock);
      state.multi_inputs[d->kind.multi_list].emplace_back(
          edge.label.empty() ? edge.source_port_key : edge.label, value);
    } else if (d->kind.writers == InputSlotKind::kSeveralWriters) {
      std::lock_guard lock(state.node_sync[t].lock);
      state.input_slots[d->slot] = value;
    } else {
      state.input_slots[d->slot] = value;
    }
    if (state.node_sync[t].pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
      made_ready.push_back(t);
  }
}

// "Execution failed for node <id>", with the reason a step with an extension
// gave in its frame.
[[gnu::noinline]] std::string execution_failure(const plan::PlanNode& node, const char* failure) {
  std::string message = "Execution failed for node " + node.id;
  if (node.extension != nullptr && failure != nullptr)
    message += ": " + document::escape_control_bytes(failure);
  return message;
}

// After the call: deliver the outputs, or stop early, or fail. Returns
// whether the node completed.
bool finish(NodeRunState& state, std::int32_t n, std::int32_t status,
            std::span<const Payload> outputs, const CallFrame& frame,
            std::vector<std::int32_t>& made_ready) {
  const plan::PlanNode& node = state.plan.nodes[n];
  if (status == 0) {
    deliver(state, n, outputs, made_ready);
    return true;
  }
  if (status == 2 && node.may_end_iteration) {
    state.stop_early.store(true, std::memory_order_release);
    return true;
  }
  record_failure(state, execution_failure(node, frame.failure));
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
  // Every delivery to the node has come: its count is set up again for the
  // next iteration here, on the core that holds it, not by the scheduling
  // thread (see RunMemory::reset_by_nodes).
  state.node_sync[n].pending.store(state.layout.pending[n], std::memory_order_relaxed);

  // The step reads its inputs straight from the node's slots, without a lock
  // or a copy: every delivery to this node happened before the one that made
  // it ready (the pending count's read-modify-writes order them), and none
  // comes after it.
  if (!render_multi_inputs(state, n)) {
    probe.no_input_memory();
    record_failure(state, "Failed to allocate multi-input payload for node " + node.id);
    return false;
  }
  const std::vector<std::size_t>& offsets = state.layout.slot_offset;
  const std::span<const Payload> inputs(state.input_slots.data() + offsets[n],
                                        offsets[n + 1] - offsets[n]);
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

  void* const node_state = state.node_states != nullptr ? state.node_states[n] : nullptr;
  plan::NodeCallContext node_context{
      plan::make_call_frame(StepContext{&state.allocator, nullptr}, node_state), &node};
  StepContext& context = node_context.frame.context;
  if (step_scope_is_plain(state.budget, node)) {
    StepThreadInfo thread_info = step_thread_info(state.budget, node);
    context.thread_info = &thread_info;
    const std::int32_t status = guarded_call(node, context, inputs, outputs);
    probe.called(status, inputs, outputs);
    return finish(state, n, status, outputs, node_context.frame, made_ready);
  }
  // Deliveries happen inside the scope: a node running alone keeps the
  // environment lock until its outputs are delivered. The scope puts the
  // environment back however this ends.
  StepEnvScope scope;
  open_step_env_scope(state.budget, node, context, scope);
  const std::int32_t status = guarded_call(node, context, inputs, outputs);
  probe.called(status, inputs, outputs);
  return finish(state, n, status, outputs, node_context.frame, made_ready);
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
                                    std::vector<std::int32_t>& made_ready,
                                    std::uint64_t& recording_ticks) noexcept {
  TraceBuffer& buffer = *state.trace;
  NodeRunRecord& record = buffer.nodes[task.node];
  const std::uint32_t before = record.iteration;
  NodeRunProbe probe{buffer, record};
  const bool completed = run_guarded(state, task, made_ready, probe);
  if (record.iteration == before) return completed;  // skipped after a failure: not a run
  // In run-clock ticks; the calling thread converts them once the pool has
  // joined. What follows writes to the records of the nodes made ready, most
  // often in another core's cache: the scheduler leaves that time out of the
  // node's run time, so that recording a run does not change how it is
  // scheduled.
  const std::uint64_t end = run_clock_now();
  record.end = static_cast<std::int64_t>(end);
  // Here, not before the step: a worker's first node takes its number from a
  // counter the other workers share, which would make that node look long.
  record.worker = trace_worker(buffer);
  if (completed) record.outcome = record.status == 0 ? RunOutcome::kOk : RunOutcome::kStoppedEarly;
  for (std::int32_t ready : made_ready) {
    buffer.nodes[ready].ready = record.end;
    buffer.nodes[ready].ready_iteration = buffer.iteration;
  }
  recording_ticks = probe.own_ticks + (run_clock_now() - end);
  return completed;
}

}  // namespace

NodeRunState::NodeRunState(const plan::ExecutionPlan& plan_in, const ThreadBudget& budget_in,
                           PayloadAllocator allocator_in, const std::atomic<bool>& stop_request_in,
                           RunMemory& memory)
    : plan(plan_in),
      budget(budget_in),
      allocator(allocator_in),
      layout(memory.layout),
      input_slots(memory.input_slots),
      multi_inputs(memory.multi_inputs),
      node_sync(memory.node_sync.get()),
      run_ns(memory.run_ns.data()),
      stop_request(stop_request_in) {
  ready_queue.reserve(plan.nodes.size());
  ready_queue.assign(layout.sources.begin(), layout.sources.end());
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

bool run_node(NodeRunState& state, NodeTask task, std::vector<std::int32_t>& made_ready,
              std::uint64_t& recording_ticks) noexcept {
  if (state.trace != nullptr) [[unlikely]]
    return run_recorded(state, task, made_ready, recording_ticks);
  NoProbe probe;
  return run_guarded(state, task, made_ready, probe);
}

}  // namespace qv::executor
