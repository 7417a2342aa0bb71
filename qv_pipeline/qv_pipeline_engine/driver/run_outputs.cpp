/*
 * Prepares, feeds and closes what a run records about itself. start_outputs creates only the parts
 * the options ask for; each iteration then fills the shared buffer, and record_iteration passes it
 * to the statistics and the trace. finish_outputs prints or writes the summaries once and reports
 * whether an output failed, including a trace that broke off earlier. The plan graph is written
 * separately and needs none of this state.
 */
#include "driver/run_outputs.h"

#include <fstream>
#include <iostream>

#include "document/control_bytes.h"
#include "document/json_text.h"
#include "driver/progress.h"
#include "driver/stats_table.h"
#include "observe/plan_graph.h"
#include "platform/file_refusal.h"

namespace qv::driver {
namespace {

using document::escape_control_bytes;

bool write_whole_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  out << text;
  // Flushed before the check, since a full disk may show only when the buffered text reaches the
  // file.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::expected<void, std::string> write_plan_graph(const std::string& path,
                                                  const plan::ExecutionPlan& plan) {
  if (!write_whole_file(path, observe::plan_to_dot(plan))) {
    document::note_file_refusal(system::write_refusal(path));
    return std::unexpected("Failed to write graph file '" + escape_control_bytes(path) + "'");
  }
  return {};
}

std::expected<RunOutputs, std::string> start_outputs(const EngineOptions& options,
                                                     const plan::ExecutionPlan& plan) {
  RunOutputs outputs;
  const bool want_stats = options.stats || !options.stats_json_path.empty();
  // The service's metrics count node runs from the same records.
  const bool want_metrics = options.metrics_listen || !options.metrics_file.empty();
  // Returning with a null buffer is what turns recording off: trace_buffer then hands out null and
  // record_iteration does nothing.
  if (options.trace_path.empty() && !want_stats && !want_metrics) return outputs;
  outputs.buffer = std::make_unique<executor::TraceBuffer>(plan.nodes.size());
  if (!options.trace_path.empty()) {
    auto trace = observe::TraceFile::open(options.trace_path, plan, options.trace_iterations);
    if (!trace) return std::unexpected(std::move(trace.error()));
    outputs.trace.emplace(std::move(*trace));
  }
  // With metrics alone, the buffer exists but stats and trace stay empty.
  if (want_stats) outputs.stats = observe::make_run_stats(plan.nodes.size());
  // Asked now rather than after a long run: appending creates the file
  // without emptying one that is there.
  if (!options.stats_json_path.empty() && !std::ofstream(options.stats_json_path, std::ios::app)) {
    document::note_file_refusal(system::write_refusal(options.stats_json_path));
    return std::unexpected("Failed to open statistics file '" +
                           escape_control_bytes(options.stats_json_path) + "'");
  }
  return outputs;
}

void record_iteration(RunOutputs& outputs, const executor::IterationResult& result) {
  if (!outputs.buffer) return;
  // Added before the trace is tried, so a failed trace write does not cost the statistics this
  // iteration.
  if (outputs.stats) observe::add_iteration(*outputs.stats, *outputs.buffer);
  if (!outputs.trace) return;
  if (auto written = outputs.trace->append(*outputs.buffer, result); !written) {
    std::cerr << written.error() << "; the trace stops here\n";
    // Dropping the trace means the message appears once and later iterations skip it; write_failed
    // carries the failure to finish_outputs.
    outputs.trace.reset();
    outputs.write_failed = true;
  }
}

bool finish_outputs(RunOutputs& outputs, const EngineOptions& options,
                    const plan::ExecutionPlan& plan) {
  // Without statistics there is nothing left to write, but an earlier trace failure still counts.
  if (!outputs.stats) return !outputs.write_failed;
  const std::vector<observe::NodeSummary> summaries = observe::summarize(*outputs.stats);
  if (options.stats) {
    std::cout << stats_table(summaries, plan, outputs.stats->iterations);
    std::cout.flush();
  }
  // The table is already printed by now, so a failing JSON file does not suppress it.
  if (!options.stats_json_path.empty() &&
      !write_whole_file(options.stats_json_path,
                        observe::stats_json(summaries, plan, outputs.stats->iterations))) {
    std::cerr << "Failed to write statistics file '"
              << escape_control_bytes(options.stats_json_path) << "'\n";
    return false;
  }
  return !outputs.write_failed;
}

}  // namespace qv::driver
