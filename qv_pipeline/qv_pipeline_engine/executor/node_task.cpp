#include <cstring>

#include "builtins/builtin_steps.h"
#include "document/vocabulary.h"
#include "executor/numeric_env.h"
#include "executor/run_state.h"

namespace qv::executor {
namespace {

bool valid_index(std::int32_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

std::vector<std::size_t> slot_offsets(const plan::ExecutionPlan& plan) {
  std::vector<std::size_t> offsets;
  offsets.reserve(plan.nodes.size() + 1);
  std::size_t next = 0;
  for (const plan::PlanNode& node : plan.nodes) {
    offsets.push_back(next);
    next += node.descriptor->inputs.size();
  }
  offsets.push_back(next);
  return offsets;
}

// The node's multi-input ports as JSON objects in alloc memory.
bool render_multi_inputs(NodeRunState& state, std::int32_t n, std::vector<Payload>& inputs) {
  const plan::PlanNode& node = state.plan.nodes[n];
  for (std::size_t port = 0; port < node.descriptor->inputs.size(); ++port) {
    if (!node.descriptor->inputs[port].is_multi) continue;
    std::string text;
    {
      std::lock_guard lock(state.node_locks[n]);
      text = build_multi_input_json(state.multi_inputs[state.slot_offset[n] + port]);
    }
    void* block = state.allocator.alloc(text.size(), state.allocator.user);
    if (block == nullptr) return false;
    std::memcpy(block, text.data(), text.size());
    inputs[port] = Payload{QV_STORAGE_JSON, 0, block, text.size()};
  }
  return true;
}

std::int32_t call_step(NodeRunState& state, const plan::PlanNode& node, StepContext& context,
                       std::vector<Payload>& inputs, std::vector<Payload>& outputs) {
  if (node.builtin_kind != plan::kPluginStep) {
    return builtins::run_builtin(node, &context, inputs.data(), inputs.size(), outputs.data(),
                                 outputs.size());
  }
  // A vtable without a call entry is refused here rather than called.
  if (node.vtable == nullptr || node.vtable->call == nullptr) return -1;
  (void)state;
  return node.vtable->call(&context, node.values.data(), node.values.size(), inputs.data(),
                           inputs.size(), outputs.data(), outputs.size());
}

// A step that throws across the interface has failed; nothing escapes.
std::int32_t guarded_call(NodeRunState& state, const plan::PlanNode& node, StepContext& context,
                          std::vector<Payload>& inputs, std::vector<Payload>& outputs) noexcept {
  try {
    return call_step(state, node, context, inputs, outputs);
  } catch (...) {
    return -1;
  }
}

void deliver(NodeRunState& state, const plan::PlanNode& node, const std::vector<Payload>& outputs,
             std::vector<std::int32_t>& made_ready) {
  const plan::ExecutionPlan& plan = state.plan;
  for (std::int32_t e : node.out_edges) {
    if (!valid_index(e, plan.edges.size())) continue;
    const plan::PlanEdge& edge = plan.edges[e];
    if (!valid_index(edge.source_port_index, outputs.size())) continue;
    const std::int32_t t = edge.target_node_index;
    if (!valid_index(t, plan.nodes.size())) continue;
    const plan::PlanNode& target = plan.nodes[t];
    if (!valid_index(edge.target_port_index, target.descriptor->inputs.size())) continue;
    const std::size_t slot = state.slot_offset[t] + edge.target_port_index;
    const Payload& value = outputs[edge.source_port_index];
    {
      std::lock_guard lock(state.node_locks[t]);
      if (target.descriptor->inputs[edge.target_port_index].is_multi) {
        state.multi_inputs[slot].emplace_back(
            edge.label.empty() ? edge.source_port_key : edge.label, value);
      } else {
        state.input_slots[slot] = value;
      }
    }
    if (state.pending_inputs[t].fetch_sub(1, std::memory_order_acq_rel) == 1)
      made_ready.push_back(t);
  }
}

void execute(NodeRunState& state, NodeTask task, std::vector<std::int32_t>& made_ready) {
  if (state.failed.load(std::memory_order_acquire)) return;
  const std::int32_t n = task.node;
  const plan::PlanNode& node = state.plan.nodes[n];

  // Reused by every node this worker runs: no allocation per node.
  thread_local std::vector<Payload> outputs;
  thread_local std::vector<Payload> inputs;
  outputs.assign(node.descriptor->outputs.size(), Payload{});
  {
    std::lock_guard lock(state.node_locks[n]);
    inputs.assign(state.input_slots.begin() + state.slot_offset[n],
                  state.input_slots.begin() + state.slot_offset[n + 1]);
  }
  if (!render_multi_inputs(state, n, inputs)) {
    record_failure(state, "Failed to allocate multi-input payload for node " + node.id);
    return;
  }

  StepContext context{&state.allocator, nullptr};
  StepEnvScope scope;
  open_step_env_scope(state.budget, node, context, scope);
  const std::int32_t status = guarded_call(state, node, context, inputs, outputs);
  if (status == 0) {
    deliver(state, node, outputs, made_ready);
    state.completed.fetch_add(1, std::memory_order_acq_rel);
  } else if (status == 2 && node.step_iri == state.window_buffer_iri) {
    state.stop_early.store(true, std::memory_order_release);
    state.completed.fetch_add(1, std::memory_order_acq_rel);
  } else {
    record_failure(state, "Execution failed for node " + node.id);
  }
  close_env_scope(scope);
}

}  // namespace

NodeRunState::NodeRunState(const plan::ExecutionPlan& plan_in, const ThreadBudget& budget_in,
                           PayloadAllocator allocator_in)
    : plan(plan_in),
      budget(budget_in),
      allocator(allocator_in),
      window_buffer_iri(document::vocabulary_iri(document::kWindowBufferStepLocal)),
      slot_offset(slot_offsets(plan_in)),
      input_slots(slot_offset.back(), Payload{}),
      multi_inputs(slot_offset.back()),
      node_locks(std::make_unique<std::mutex[]>(plan_in.nodes.size())),
      pending_inputs(std::make_unique<std::atomic<std::int32_t>[]>(plan_in.nodes.size())) {}

void record_failure(NodeRunState& state, std::string message) {
  state.failed.store(true, std::memory_order_release);
  std::lock_guard lock(state.error_lock);
  state.error = std::move(message);
}

void run_node(NodeRunState& state, NodeTask task, std::vector<std::int32_t>& made_ready) noexcept {
  try {
    execute(state, task, made_ready);
  } catch (...) {
    // Only the engine's own allocations can throw here.
    record_failure(state, "Execution failed for node " + state.plan.nodes[task.node].id);
  }
}

}  // namespace qv::executor
