#pragma once

// The files and the table a run writes about itself when asked: the plan's
// picture ("--graph"), the trace ("--trace"), and the per-node statistics
// ("--stats", "--stats-json"). Without those options nothing is recorded and
// the iterations run exactly as they would otherwise.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "driver/engine_options.h"
#include "executor/scheduler.h"
#include "executor/trace_buffer.h"
#include "observe/node_stats.h"
#include "observe/trace_file.h"
#include "plan/execution_plan.h"

namespace qv::driver {

struct RunOutputs {
  std::unique_ptr<executor::TraceBuffer> buffer;  // null: nothing is recorded
  std::optional<observe::TraceFile> trace;        // gone after a failed write
  std::optional<observe::RunStats> stats;
  bool write_failed = false;  // a trace write failed; its message was written
};

// Writes the plan as Graphviz DOT to "--graph"'s file. Main thread.
[[nodiscard]] std::expected<void, std::string> write_plan_graph(const std::string& path,
                                                                const plan::ExecutionPlan& plan);

// Opens the trace (a valid trace without iterations from here on) and checks
// that the statistics file can be written. Main thread, before the first
// iteration.
[[nodiscard]] std::expected<RunOutputs, std::string> start_outputs(const EngineOptions& options,
                                                                   const plan::ExecutionPlan& plan);

// The buffer to hand to the iteration; null when nothing is recorded.
[[nodiscard]] inline executor::TraceBuffer* trace_buffer(RunOutputs& outputs) {
  return outputs.buffer.get();
}

// Takes in the iteration that just returned. A trace that cannot be written
// is reported on standard error and stops; the run goes on. Main thread.
void record_iteration(RunOutputs& outputs, const executor::IterationResult& result);

// At the end of the run, also after a failed iteration: the table on
// standard output and the JSON file. Returns false when something asked for
// could not be written (the message is on standard error). Main thread.
[[nodiscard]] bool finish_outputs(RunOutputs& outputs, const EngineOptions& options,
                                  const plan::ExecutionPlan& plan);

}  // namespace qv::driver
