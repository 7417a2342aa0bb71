#include "executor/scheduler.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "executor/fault_injection.h"
#include "executor/numeric_env.h"
#include "executor/run_state.h"
#include "executor/thread_budget.h"
#include "executor/trace_buffer.h"
#include "executor/worker_pool.h"
#include "plan/node_call.h"
#include "platform/platform.h"

namespace qv::executor {
namespace {

// The first validation problem of the node; nothing when it may run.
std::optional<std::string> validate_node(const plan::PlanNode& node, PayloadAllocator& allocator) {
  // Most steps have no validation entry: they leave here before any of the
  // call's records is set up, as every node passes here every iteration.
  if (node.vtable == nullptr || node.vtable->validate == nullptr) [[likely]]
    return std::nullopt;
  plan::NodeCallContext context{StepContext{&allocator, nullptr}, &node};
  DiagnosticList diagnostics{nullptr, 0, 0, &allocator};
  std::int32_t status = 0;
  check_allocation();
  const std::vector<Payload> inputs(node.descriptor->inputs.size(), Payload{});
  try {
    status = node.vtable->validate(&context.step, node.values.data(), node.values.size(),
                                   inputs.data(), inputs.size(), &diagnostics);
  } catch (...) {
    status = -1;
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

// Removes the queue entry at `at` (an index into ready_queue at or after the
// head); the entries before it keep their places. Scheduler lock held.
void remove_ready(NodeRunState& state, std::size_t at) {
  if (at == state.ready_head) {
    ++state.ready_head;
    if (state.ready_head == state.ready_queue.size()) {
      state.ready_queue.clear();
      state.ready_head = 0;
    }
  } else {
    state.ready_queue.erase(state.ready_queue.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

NodeTask reserve(NodeRunState& state, std::int32_t node) {
  const std::uint64_t units = state.units[node];
  state.available_threads -= units;
  ++state.running;
  return NodeTask{node, units};
}

// Takes the first ready node whose reservation fits the free units, leaving
// the nodes before it in place. Scheduler lock held.
std::optional<NodeTask> take_fitting(NodeRunState& state) {
  for (std::size_t i = state.ready_head; i < state.ready_queue.size(); ++i) {
    const std::int32_t node = state.ready_queue[i];
    if (state.units[node] > state.available_threads) continue;
    remove_ready(state, i);
    return reserve(state, node);
  }
  return std::nullopt;
}

// As if `made_ready` were appended to the queue and take_fitting asked: the
// node taken from `made_ready` never enters the queue, which spares a chain of
// nodes the queue's bookkeeping. Scheduler lock held.
std::optional<NodeTask> take_fitting_after(NodeRunState& state,
                                           const std::vector<std::int32_t>& made_ready) {
  std::optional<NodeTask> task = take_fitting(state);
  std::size_t taken = made_ready.size();
  for (std::size_t i = 0; !task && i < made_ready.size(); ++i) {
    if (state.units[made_ready[i]] > state.available_threads) continue;
    task = reserve(state, made_ready[i]);
    taken = i;
  }
  for (std::size_t i = 0; i < made_ready.size(); ++i)
    if (i != taken) state.ready_queue.push_back(made_ready[i]);
  return task;
}

// Takes fitting nodes for the workers that have none, in queue order.
// Scheduler lock held.
void take_for_idle_workers(NodeRunState& state, std::vector<NodeTask>& tasks) {
  while (state.running < state.workers && state.ready_head < state.ready_queue.size()) {
    std::optional<NodeTask> task = take_fitting(state);
    if (!task) return;
    tasks.push_back(*task);
  }
}

// A worker's whole task: run the node, queue the nodes it made ready, give
// back its units, carry on with the next ready node that fits, and hand
// further fitting nodes to idle workers itself. A detour through the dispatch
// loop would cost a wake-up of the calling thread per hand-over, which is
// more than most nodes take to run.
void chain_tasks(NodeRunState& state, WorkerPool& pool, NodeTask task) {
  std::vector<std::int32_t> made_ready;
  std::vector<NodeTask> handed;
  for (;;) {
    made_ready.clear();
    handed.clear();
    const bool completed = run_node(state, task, made_ready);
    check_allocation();
    std::optional<NodeTask> next;
    {
      std::lock_guard lock(state.scheduler_lock);
      if (completed) ++state.completed;
      state.available_threads += task.units;
      --state.running;
      // After a stop request the nodes are still taken, to be left out one by
      // one by run_node: the queue empties, and the per-node path has one
      // check of the request, not two.
      if (!state.failed.load(std::memory_order_acquire)) {
        next = take_fitting_after(state, made_ready);
        take_for_idle_workers(state, handed);
      } else {
        state.ready_queue.insert(state.ready_queue.end(), made_ready.begin(), made_ready.end());
      }
    }
    for (const NodeTask& other : handed) pool.submit(other);
    if (!next) return;
    task = *next;
  }
}

// Nothing escapes a worker: what the chain cannot get memory for fails the
// iteration, with a message built once the workers are done.
void run_task_chain(NodeRunState& state, WorkerPool& pool, NodeTask task) noexcept {
  try {
    chain_tasks(state, pool, task);
  } catch (const std::bad_alloc&) {
    record_untold_failure(state, -1, kOutOfMemory);
  } catch (...) {
    record_untold_failure(state, -1, kUnexpectedException);
  }
}

// Starts the pool with the first ready nodes and waits for it to finish. The
// workers take every later node themselves, so the iteration is over once the
// pool is idle: the last task to finish had every unit back and would have
// taken any node still queued, unless a node failed.
// When the system refuses worker threads, the iteration goes on with those
// that started (the ready nodes only wait longer for a worker); with none
// started it fails, naming the system's reason. Returns that failure.
std::optional<std::string> dispatch(NodeRunState& state) {
  std::vector<NodeTask> first;
  first.reserve(std::min<std::size_t>(state.workers, state.ready_queue.size()));
  {
    std::lock_guard lock(state.scheduler_lock);
    take_for_idle_workers(state, first);
  }
  WorkerPool pool(
      static_cast<std::size_t>(state.workers),
      [&state](WorkerPool& self, NodeTask task) { run_task_chain(state, self, task); }, first);
  if (pool.size() == 0)
    return "Execution failed: no worker thread could be started: " + pool.start_error().message();
  if (pool.size() < state.workers) {
    std::lock_guard lock(state.scheduler_lock);
    state.workers = pool.size();
  }
  pool.finish();
  return std::nullopt;
}

IterationResult failure_of(NodeRunState& state) {
  {
    std::lock_guard lock(state.error_lock);
    if (!state.error.empty()) return {false, state.error};
  }
  std::int32_t node = -1;
  const char* reason = nullptr;
  {
    std::lock_guard lock(state.untold_lock);
    node = state.untold_node;
    reason = state.untold_reason;
  }
  if (reason == nullptr) return {false, "Execution failed"};
  if (node < 0) return {false, std::string("Execution failed: ") + reason};
  return {false, "Execution failed for node " + state.plan.nodes[node].id + ": " + reason};
}

IterationResult result_of(NodeRunState& state) {
  if (state.failed.load()) return failure_of(state);
  if (state.interrupted.load()) return {false, "Execution stopped before every node ran", true};
  if (state.stop_early.load()) return {true, ""};
  // The pool's threads are joined: their counts are all in.
  if (state.completed == state.plan.nodes.size()) return {true, ""};
  return {false, "Execution stalled"};
}

const std::atomic<bool> kNoStopRequest{false};

// The time into the trace's iteration record; nothing without a trace.
void mark(TraceBuffer* trace, std::int64_t IterationTimes::*field) {
  if (trace != nullptr) trace->times.*field = trace_now(*trace);
}

IterationResult run_iteration(plan::ExecutionPlan& plan, const ExecutionOptions& options,
                              RuntimeStorage& storage, const std::atomic<bool>& stop_request,
                              TraceBuffer* trace) {
  if (trace != nullptr) begin_recorded_iteration(*trace);
  release_all(storage);
  const ThreadBudget budget = compute_thread_budget(options, platform::hardware_threads());
  // Puts the environment back when this returns or throws.
  IterationEnvScope env_scope = open_iteration_env_scope(budget);
  assign_node_threads(budget, plan);
  PayloadAllocator allocator = make_allocator(storage);

  mark(trace, &IterationTimes::validation_begin);
  for (const plan::PlanNode& node : plan.nodes) {
    if (std::optional<std::string> problem = validate_node(node, allocator)) {
      mark(trace, &IterationTimes::validation_end);
      if (trace != nullptr) trace->times.validation_failed = true;
      mark(trace, &IterationTimes::end);
      return {false, std::move(*problem)};
    }
  }
  mark(trace, &IterationTimes::validation_end);

  IterationResult result;
  {
    const plan::ExecutionPlan& running_plan = plan;  // read-only from here on
    check_allocation();
    NodeRunState state(running_plan, budget, allocator, stop_request);
    state.available_threads = budget.max_total_threads;
    state.workers = std::min(budget.engine_threads, budget.max_total_threads);
    state.trace = trace;
    mark(trace, &IterationTimes::dispatch_begin);
    if (std::optional<std::string> failure = dispatch(state))
      result = {false, std::move(*failure)};
    else
      result = result_of(state);
  }
  mark(trace, &IterationTimes::end);
  return result;
}

}  // namespace

IterationResult run_plan_iteration(plan::ExecutionPlan& plan, const ExecutionOptions& options,
                                   RuntimeStorage& storage, const std::atomic<bool>* stop_request,
                                   TraceBuffer* trace) {
  try {
    return run_iteration(plan, options, storage,
                         stop_request != nullptr ? *stop_request : kNoStopRequest, trace);
  } catch (const std::bad_alloc&) {
    return {false, std::string("Execution failed: ") + kOutOfMemory};
  } catch (const std::exception& e) {
    return {false, std::string("Execution failed: ") + e.what()};
  }
}

}  // namespace qv::executor
