#pragma once

// Runs an execution plan once: validates every node, then runs the nodes on a
// pool of workers as soon as their inputs have arrived, under the thread
// budget.

#include <atomic>
#include <string>

#include "executor/execution_options.h"
#include "executor/runtime_storage.h"
#include "plan/execution_plan.h"

namespace qv::executor {

struct TraceBuffer;

struct IterationResult {
  bool ok = false;
  std::string error;     // empty when ok
  bool stopped = false;  // a stop request kept nodes from running; no node failed
};

// One iteration. Frees the storage's blocks of the previous iteration first;
// the blocks of this one (step outputs) stay valid until the next call.
// Rewrites the plan's per-node thread counts before any worker starts and
// only reads the plan afterwards. Once `stop_request` (when given) is set, no
// further node starts; the nodes running finish. Failures of the system (no
// memory, no thread) fail the iteration with a message; only the lack of
// memory for that message throws (std::bad_alloc). With a trace buffer (sized
// for the plan), the iteration's phases and every node run are recorded into it.
// Scheduling (calling) thread; one iteration of a plan at a time.
[[nodiscard]] IterationResult run_plan_iteration(plan::ExecutionPlan& plan,
                                                 const ExecutionOptions& options,
                                                 RuntimeStorage& storage,
                                                 const std::atomic<bool>* stop_request = nullptr,
                                                 TraceBuffer* trace = nullptr);

}  // namespace qv::executor
