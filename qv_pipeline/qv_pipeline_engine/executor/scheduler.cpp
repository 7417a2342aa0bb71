#include "executor/scheduler.h"

#include <optional>
#include <utility>
#include <vector>

#include "builtins/builtin_steps.h"
#include "executor/numeric_env.h"
#include "executor/run_state.h"
#include "executor/thread_budget.h"
#include "executor/worker_pool.h"
#include "platform/platform.h"

namespace qv::executor {
namespace {

bool valid_index(std::int32_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

// The first validation problem of the node; nothing when it may run.
std::optional<std::string> validate_node(const plan::PlanNode& node, PayloadAllocator& allocator) {
  StepContext context{&allocator, nullptr};
  DiagnosticList diagnostics{nullptr, 0, 0, &allocator};
  std::int32_t status = 0;
  if (node.builtin_kind != plan::kPluginStep) {
    status = builtins::validate_builtin(node, &diagnostics);
  } else if (node.vtable != nullptr && node.vtable->validate != nullptr) {
    const std::vector<Payload> inputs(node.descriptor->inputs.size(), Payload{});
    try {
      status = node.vtable->validate(&context, node.values.data(), node.values.size(),
                                     inputs.data(), inputs.size(), &diagnostics);
    } catch (...) {
      status = -1;
    }
  } else {
    return std::nullopt;
  }
  if (status != 0) return "Validation call failed for node " + node.id;
  for (std::uint64_t i = 0; diagnostics.items != nullptr && i < diagnostics.count; ++i) {
    const Diagnostic& diagnostic = diagnostics.items[i];
    if (diagnostic.severity != kDiagnosticError) continue;
    return "Validation error on node " + node.id + ": " +
           (diagnostic.message != nullptr ? diagnostic.message : "unknown");
  }
  return std::nullopt;
}

void prepare_inputs(NodeRunState& state) {
  const plan::ExecutionPlan& plan = state.plan;
  for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
    const plan::PlanNode& node = plan.nodes[n];
    std::int32_t pending = 0;
    for (std::int32_t e : node.in_edges) {
      if (valid_index(e, plan.edges.size()) &&
          valid_index(plan.edges[e].target_port_index, node.descriptor->inputs.size()))
        ++pending;
    }
    state.pending_inputs[n].store(pending, std::memory_order_relaxed);
    if (pending == 0) state.ready_queue.push_back(static_cast<std::int32_t>(n));
  }
}

// Takes the first ready node whose reservation fits the free units, leaving
// the nodes before it in place. Scheduler lock held.
std::optional<NodeTask> take_fitting(NodeRunState& state) {
  for (auto it = state.ready_queue.begin(); it != state.ready_queue.end(); ++it) {
    const std::uint64_t units = state.plan.nodes[*it].reserved_threads;
    if (units > state.available_threads) continue;
    NodeTask task{*it, units};
    state.ready_queue.erase(it);
    state.available_threads -= units;
    ++state.running;
    return task;
  }
  return std::nullopt;
}

bool has_fitting(const NodeRunState& state) {
  for (std::int32_t n : state.ready_queue)
    if (state.plan.nodes[n].reserved_threads <= state.available_threads) return true;
  return false;
}

// Whether the dispatch loop, if it waits, has something to do now: a node to
// hand to an idle worker, or the end of the iteration.
bool dispatcher_has_news(const NodeRunState& state) {
  return state.running == 0 || state.failed.load(std::memory_order_acquire) ||
         state.completed.load(std::memory_order_acquire) == state.plan.nodes.size() ||
         (state.running < state.workers && has_fitting(state));
}

// A worker's whole task: run the node, queue the nodes it made ready, give
// back its units, and carry on with the next ready node that fits instead of
// handing it to the dispatch loop (a wake-up costs more than most nodes).
void run_task_chain(NodeRunState& state, NodeTask task) {
  std::vector<std::int32_t> made_ready;
  for (;;) {
    made_ready.clear();
    run_node(state, task, made_ready);
    std::optional<NodeTask> next;
    bool notify = false;
    {
      std::lock_guard lock(state.scheduler_lock);
      state.ready_queue.insert(state.ready_queue.end(), made_ready.begin(), made_ready.end());
      state.available_threads += task.units;
      --state.running;
      if (!state.failed.load(std::memory_order_acquire)) next = take_fitting(state);
      notify = state.dispatcher_waiting && dispatcher_has_news(state);
    }
    if (notify) state.wake.notify_one();
    if (!next) return;
    task = *next;
  }
}

// Hands ready nodes to the pool until every node finished, a node failed, or
// nothing runs and nothing can start (early stop or stall).
void dispatch(NodeRunState& state, WorkerPool& pool) {
  const std::size_t node_count = state.plan.nodes.size();
  std::unique_lock lock(state.scheduler_lock);
  for (;;) {
    if (state.failed.load(std::memory_order_acquire)) return;
    if (state.completed.load(std::memory_order_acquire) >= node_count) return;
    // Every worker busy: a worker that finishes takes the next node itself.
    std::optional<NodeTask> task;
    if (state.running < state.workers) task = take_fitting(state);
    if (task) {
      lock.unlock();
      pool.submit(*task);
      lock.lock();
      continue;
    }
    if (state.running == 0) return;
    state.dispatcher_waiting = true;
    state.wake.wait(lock);
    state.dispatcher_waiting = false;
  }
}

IterationResult result_of(NodeRunState& state) {
  if (state.failed.load()) {
    std::lock_guard lock(state.error_lock);
    return {false, state.error.empty() ? "Execution failed" : state.error};
  }
  if (state.stop_early.load()) return {true, ""};
  if (state.completed.load() == state.plan.nodes.size()) return {true, ""};
  return {false, "Execution stalled"};
}

}  // namespace

IterationResult run_plan_iteration(plan::ExecutionPlan& plan, const ExecutionOptions& options,
                                   RuntimeStorage& storage) {
  release_all(storage);
  const ThreadBudget budget = compute_thread_budget(options, platform::hardware_threads());
  IterationEnvScope env_scope = open_iteration_env_scope(budget);
  assign_node_threads(budget, plan);
  PayloadAllocator allocator = make_allocator(storage);

  for (const plan::PlanNode& node : plan.nodes) {
    if (std::optional<std::string> problem = validate_node(node, allocator)) {
      close_env_scope(env_scope);
      return {false, std::move(*problem)};
    }
  }

  IterationResult result;
  {
    const plan::ExecutionPlan& running_plan = plan;  // read-only from here on
    NodeRunState state(running_plan, budget, allocator);
    prepare_inputs(state);
    state.available_threads = budget.max_total_threads;
    const std::uint64_t workers = std::min(budget.engine_threads, budget.max_total_threads);
    state.workers = workers;
    WorkerPool pool(static_cast<std::size_t>(workers),
                    [&state](NodeTask task) { run_task_chain(state, task); });
    dispatch(state, pool);
    pool.wait_idle();
    result = result_of(state);
    pool.shutdown();
  }
  close_env_scope(env_scope);
  return result;
}

}  // namespace qv::executor
