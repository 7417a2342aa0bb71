#include "executor/scheduler.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "executor/fault_injection.h"
#include "executor/numeric_env.h"
#include "executor/run_clock.h"
#include "executor/run_state.h"
#include "executor/thread_budget.h"
#include "executor/trace_buffer.h"
#include "executor/worker_pool.h"
#include "plan/node_call.h"
#include "platform/threads.h"

namespace qv::executor {
namespace {

// The first validation problem of the node; nothing when it may run.
std::optional<std::string> validate_node(const plan::PlanNode& node, PayloadAllocator& allocator) {
  // Most steps have no validation entry: they leave here before any of the
  // call's records is set up, as every node passes here every iteration.
  if (node.vtable == nullptr || node.vtable->validate == nullptr) [[likely]]
    return std::nullopt;
  plan::NodeCallContext context{plan::make_call_frame(StepContext{&allocator, nullptr}, nullptr),
                                &node};
  DiagnosticList diagnostics{nullptr, 0, 0, &allocator};
  std::int32_t status = 0;
  check_allocation();
  const std::vector<Payload> inputs(node.descriptor->inputs.size(), Payload{});
  try {
    status = node.vtable->validate(&context.frame.context, node.values.data(), node.values.size(),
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

// A node that last ran for less than this is not worth a worker of its own:
// moving it to another core (its inputs, the queue, a wake-up) costs about as
// much on the machines we run on, so a worker that is busy anyway takes it in
// its turn, and the other workers stay out of its way.
constexpr std::uint32_t kWorthHandingNs = 1000;

// Whether the node may be worth a worker of its own: it ran long last time,
// or has not run yet.
bool worth_handing(const NodeRunState& state, std::int32_t node) {
  const std::uint32_t last = state.run_ns[node];
  return last == 0 || last >= kWorthHandingNs;
}

NodeTask reserve(NodeRunState& state, std::int32_t node) {
  const std::uint64_t units = state.layout.units[node];
  state.available_threads -= units;
  ++state.running;
  if (worth_handing(state, node)) ++state.running_long;
  return NodeTask{.node = node, .units = units};
}

// Whether a short node is left to the workers still running: they are all
// running short nodes, so one of them comes back for it soon, and a second
// worker on such nodes would cost more than it gives. Scheduler lock held.
bool leave_to_running(const NodeRunState& state, std::int32_t node) {
  return state.running > 0 && state.running_long == 0 && !worth_handing(state, node);
}

// The first ready node whose reservation fits the free units: its position in
// the queue, or in `made_ready` (as if appended to the queue) when
// `in_queue` is false. Scheduler lock held.
struct Fitting {
  bool in_queue = true;
  std::size_t at = 0;
  std::int32_t node = -1;
};

std::optional<Fitting> find_fitting(const NodeRunState& state,
                                    const std::vector<std::int32_t>& made_ready) {
  for (std::size_t i = state.ready_head; i < state.ready_queue.size(); ++i) {
    const std::int32_t node = state.ready_queue[i];
    if (state.layout.units[node] <= state.available_threads) return Fitting{true, i, node};
  }
  for (std::size_t i = 0; i < made_ready.size(); ++i) {
    if (state.layout.units[made_ready[i]] <= state.available_threads)
      return Fitting{false, i, made_ready[i]};
  }
  return std::nullopt;
}

// The next node for a worker that has finished one: the first ready node that
// fits, unless it is short and left to the workers still running. The rest
// of `made_ready` joins the queue; the node taken from it never enters the
// queue, which spares a chain of nodes the queue's bookkeeping. Scheduler
// lock held.
[[gnu::always_inline]] inline std::optional<NodeTask> take_next(
    NodeRunState& state, const std::vector<std::int32_t>& made_ready) {
  std::optional<Fitting> fitting = find_fitting(state, made_ready);
  if (fitting && leave_to_running(state, fitting->node)) fitting.reset();
  std::optional<NodeTask> task;
  if (fitting) {
    if (fitting->in_queue) remove_ready(state, fitting->at);
    task = reserve(state, fitting->node);
  }
  for (std::size_t i = 0; i < made_ready.size(); ++i) {
    if (fitting && !fitting->in_queue && i == fitting->at) continue;
    state.ready_queue.push_back(made_ready[i]);
  }
  return task;
}

// Takes fitting nodes for the workers that have none, in queue order, while
// they are worth a worker of their own (any node is, while `busy_long`: the
// calling worker goes on with a node that may run long). Nothing is skipped
// for it, so the queue order stays. Scheduler lock held.
void take_for_idle_workers(NodeRunState& state, std::vector<NodeTask>& tasks, bool busy_long) {
  const std::vector<std::int32_t> none;
  while (state.running < state.workers && state.ready_head < state.ready_queue.size()) {
    const std::optional<Fitting> fitting = find_fitting(state, none);
    if (!fitting) return;
    if (!busy_long && leave_to_running(state, fitting->node)) return;
    remove_ready(state, fitting->at);
    tasks.push_back(reserve(state, fitting->node));
  }
}

// A thread's first task, handed to it by a worker, pays for the thread's
// cold start (its first allocations, caches of another core): a no-op node
// takes over a microsecond there. A run that short on a new thread says
// nothing of whether the node is worth one.
constexpr std::uint64_t kColdRunNs = 4000;

// Records how long the node's run took, in nanoseconds. A time within a
// factor of two of the last is not written: the record would otherwise move
// to this core every iteration, for nothing the hand-over rule would notice.
// A longer time raises the record by at most a factor of two per run, while a
// shorter one lowers it at once: an interrupt in the middle of a short node
// would otherwise make it look worth a worker of its own, and have a thread
// started for it the next iteration. A node that has grown for good is
// known as long within a few iterations.
// A cold run (see kColdRunNs) under that bound never makes a node long, and
// halves the record of one taken for long: a node handed over because it
// looked long runs cold on the thread started for it, and would otherwise
// look long again, and start a thread, every iteration for as long as that
// goes on. It is then known by its next run in a worker's chain.
std::uint64_t run_ns_of(const NodeRunState& state, std::uint64_t ticks) {
  return std::clamp<std::uint64_t>(ticks * 1000 / state.ticks_per_us, 1,
                                   std::numeric_limits<std::uint32_t>::max());
}

[[gnu::always_inline]] inline void note_run_time(NodeRunState& state, std::int32_t node,
                                                 std::uint64_t ticks) {
  const std::uint64_t ns = run_ns_of(state, ticks);
  const std::uint64_t last = state.run_ns[node];
  if (last == 0 || 2 * ns < last)
    state.run_ns[node] = static_cast<std::uint32_t>(ns);
  else if (ns > 2 * last)
    state.run_ns[node] = static_cast<std::uint32_t>(2 * last);
}

// The same for a cold run, out of the way of the usual path, which every
// node run takes; false when the run took too long to be told apart from the
// node's own time, which the usual rule then records.
[[gnu::noinline]] bool note_cold_run_time(NodeRunState& state, std::int32_t node,
                                          std::uint64_t ticks) {
  const std::uint64_t ns = run_ns_of(state, ticks);
  if (ns >= kColdRunNs) return false;
  const std::uint64_t last = state.run_ns[node];
  if (last == 0)
    state.run_ns[node] =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(ns, kWorthHandingNs - 1));
  else if (last >= kWorthHandingNs)
    state.run_ns[node] = static_cast<std::uint32_t>(std::max<std::uint64_t>(last / 2, 1));
  else if (2 * ns < last)
    state.run_ns[node] = static_cast<std::uint32_t>(ns);
  return true;
}

// A worker's whole task: run the node, queue the nodes it made ready, give
// back its units, carry on with the next ready node that fits, and hand
// further fitting nodes to idle workers itself. A detour through the dispatch
// loop would cost a wake-up of the calling thread per hand-over, which is
// more than most nodes take to run. With `kCold`, the first node is a cold
// run (see kColdRunNs); a chain of its own, so that the usual chain's
// per-node path has no test for it. take_next and note_run_time are forced
// inline: with two chains the compiler would call them, which adds a tenth
// to the engine's own work per node run.
template <bool kCold>
void chain_tasks(NodeRunState& state, WorkerPool& pool, NodeTask task) {
  std::vector<std::int32_t> made_ready;
  std::vector<NodeTask> handed;
  // One clock read per node: a node's time runs from the end of the
  // scheduling before it to the end of its own (queueing what it made ready
  // is its cost), and a hand-over, which may start a thread, counts for no
  // node: otherwise a node that follows one would look long for it, and be
  // handed over itself the next iteration, starting a thread for nothing.
  std::uint64_t started = run_clock_now();
  bool cold = kCold;
  for (;;) {
    made_ready.clear();
    handed.clear();
    const bool long_task = worth_handing(state, task.node);  // as counted when it was taken
    std::uint64_t recording_ticks = 0;
    const bool completed = run_node(state, task, made_ready, recording_ticks);
    check_allocation();
    std::optional<NodeTask> next;
    {
      std::lock_guard lock(state.scheduler_lock);
      if (completed) ++state.completed;
      state.available_threads += task.units;
      --state.running;
      if (long_task) --state.running_long;
      // After a stop request the nodes are still taken, to be left out one by
      // one by run_node: the queue empties, and the per-node path has one
      // check of the request, not two.
      if (!state.failed.load(std::memory_order_acquire)) {
        next = take_next(state, made_ready);
        take_for_idle_workers(state, handed, next && worth_handing(state, next->node));
      } else {
        state.ready_queue.insert(state.ready_queue.end(), made_ready.begin(), made_ready.end());
      }
    }
    const std::uint64_t ended = run_clock_now();
    // A node left out after a failure or a stop took no time worth keeping:
    // a long one would otherwise be taken for short for iterations to come.
    // Nor does the recording's own work: with it, short nodes would look
    // long and be spread over workers the unrecorded run does not use.
    if (completed) {
      const std::uint64_t ticks = ended - started - recording_ticks;
      if (!kCold || !cold || !note_cold_run_time(state, task.node, ticks))
        note_run_time(state, task.node, ticks);
    }
    if constexpr (kCold) cold = false;
    started = ended;
    if (!handed.empty()) {
      for (const NodeTask& other : handed) pool.submit(other);
      started = run_clock_now();
    }
    if (!next) return;
    task = *next;
  }
}

// Out of line, so that the usual chain is inlined where the worker calls it.
[[gnu::noinline]] void run_cold_chain(NodeRunState& state, WorkerPool& pool, NodeTask task) {
  chain_tasks<true>(state, pool, task);
}

// Nothing escapes a worker: what the chain cannot get memory for fails the
// iteration, with a message built once the workers are done.
void run_task_chain(NodeRunState& state, WorkerPool& pool, NodeTask task, bool cold) noexcept {
  try {
    if (cold) [[unlikely]]
      run_cold_chain(state, pool, task);
    else
      chain_tasks<false>(state, pool, task);
  } catch (const std::bad_alloc&) {
    record_untold_failure(state, -1, kOutOfMemory);
  } catch (...) {
    record_untold_failure(state, -1, kUnexpectedException);
  }
}

// Long work, by the last iteration's times, for which the pool starts its
// threads at once: about what two thread starts cost on the machines we run
// on.
constexpr std::uint64_t kStartAtOnceNs = 100'000;

// How many threads the pool starts at once: when the nodes worth a worker of
// their own (those that have not run yet among them) make long work, one per
// such node, up to the workers; otherwise none beyond those the first ready
// nodes need, and threads start as work is handed out.
std::size_t threads_to_start(const NodeRunState& state) {
  if (state.workers <= 1) return 0;
  std::uint64_t long_ns = 0;
  std::size_t long_nodes = 0;
  bool unknown = false;
  for (std::size_t node = 0; node < state.plan.nodes.size(); ++node) {
    const std::uint32_t last = state.run_ns[node];
    if (last == 0)
      unknown = true;
    else if (last < kWorthHandingNs)
      continue;
    long_ns += last;
    ++long_nodes;
  }
  if (!unknown && long_ns < kStartAtOnceNs) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(long_nodes, state.workers));
}

// Starts the pool with the first ready nodes and waits for it to finish. The
// workers take every later node themselves, so the iteration is over once the
// pool is idle: the last task to finish had every unit back and would have
// taken any node still queued, unless a node failed.
// When the system refuses worker threads, the iteration goes on with those
// that started (the ready nodes only wait longer for a worker); with none
// started it fails, naming the system's reason. Returns that failure.
std::optional<std::string> dispatch(NodeRunState& state,
                                    std::vector<platform::ThreadStack>& stacks) {
  std::vector<NodeTask> first;
  first.reserve(std::min<std::size_t>(state.workers, state.ready_queue.size()));
  {
    std::lock_guard lock(state.scheduler_lock);
    take_for_idle_workers(state, first, false);
  }
  // Threads start as tasks are handed to them, or all at once for long work:
  // a plan of short nodes, which one worker keeps up with, starts one.
  WorkerPool pool(
      static_cast<std::size_t>(state.workers),
      [&state](WorkerPool& self, NodeTask task, bool cold) {
        run_task_chain(state, self, task, cold);
      },
      first, &stacks, threads_to_start(state));
  if (pool.size() == 0)
    return "Execution failed: no worker thread could be started: " + pool.start_error().message();
  // A refused thread means no further starts: tasks beyond the threads there
  // are would only wait in the pool.
  if (pool.start_error()) {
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
      if (trace != nullptr) end_recorded_iteration(*trace);
      return {false, std::move(*problem)};
    }
  }
  mark(trace, &IterationTimes::validation_end);
  // After validation, whose messages say more about unusable parameters than
  // a state that cannot be made from them.
  if (std::optional<std::string> failure = storage.node_states.prepare(plan)) {
    if (trace != nullptr) end_recorded_iteration(*trace);
    return {false, std::move(*failure)};
  }

  IterationResult result;
  {
    const plan::ExecutionPlan& running_plan = plan;  // read-only from here on
    check_allocation();
    prepare_run_memory(running_plan, storage.run_memory);
    NodeRunState state(running_plan, budget, allocator, stop_request, storage.run_memory);
    state.available_threads = budget.max_total_threads;
    state.workers = std::min(budget.engine_threads, budget.max_total_threads);
    state.trace = trace;
    state.node_states = storage.node_states.states();
    state.ticks_per_us = run_clock_ticks_per_us();
    mark(trace, &IterationTimes::dispatch_begin);
    if (std::optional<std::string> failure = dispatch(state, storage.worker_stacks))
      result = {false, std::move(*failure)};
    else
      result = result_of(state);
    // Every node ran, so every node set itself up for the next iteration.
    storage.run_memory.reset_by_nodes =
        result.ok && !state.stop_early.load() && state.completed == running_plan.nodes.size();
  }
  if (trace != nullptr) end_recorded_iteration(*trace);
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
    if (trace != nullptr) end_recorded_iteration(*trace);  // the node times the readers expect
    return {false, std::string("Execution failed: ") + kOutOfMemory};
  } catch (const std::exception& e) {
    if (trace != nullptr) end_recorded_iteration(*trace);
    return {false, std::string("Execution failed: ") + e.what()};
  }
}

}  // namespace qv::executor
