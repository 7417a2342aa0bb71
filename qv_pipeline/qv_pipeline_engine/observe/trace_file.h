#pragma once

// The run's trace in the Chrome trace event format (what Perfetto and
// chrome://tracing open): one complete event per node run on its worker's
// track, one per iteration and one per validation phase on the engine's
// track, failures as instant events with their message, and process and
// thread names.
//
// The file is valid JSON from its creation on and again after every
// iteration: each iteration's events go in with one write that also puts the
// closing brackets back, so an engine killed while nodes run leaves a trace
// that ends with its last completed iteration. It keeps the last
// `keep_iterations` iterations: once it holds twice that many, it is
// rewritten beside itself with the newest `keep_iterations` and renamed into
// place, so between those rewrites it holds up to 2 * keep - 1 iterations,
// and writing stays a constant cost per iteration.

#include <cstdint>
#include <deque>
#include <expected>
#include <fstream>
#include <string>
#include <vector>

#include "executor/scheduler.h"
#include "executor/trace_buffer.h"
#include "plan/execution_plan.h"

namespace qv::observe {

// Iterations a trace keeps unless told otherwise: enough to see the run up to
// a failure and how iterations vary, few enough that a thousand-node plan's
// trace stays within what the viewers open (tens of megabytes).
inline constexpr std::uint32_t kDefaultTraceIterations = 100;

class TraceFile {
 public:
  // Creates or empties the file and writes a trace without iterations. The
  // names of the plan's nodes and steps are escaped once, here. Main thread.
  [[nodiscard]] static std::expected<TraceFile, std::string> open(const std::string& path,
                                                                  const plan::ExecutionPlan& plan,
                                                                  std::uint32_t keep_iterations);

  // Appends the buffer's current iteration (its runs, phases and the result)
  // and flushes it to the file. Main thread, after the iteration returned.
  [[nodiscard]] std::expected<void, std::string> append(const executor::TraceBuffer& buffer,
                                                        const executor::IterationResult& result);

 private:
  TraceFile() = default;
  [[nodiscard]] std::string header() const;
  [[nodiscard]] bool write_at(std::streamoff offset, const std::string& text);
  // After a failed append: the file ends with the closing brackets again,
  // right after the last whole iteration.
  void restore_closing();
  // Copies the events from the offset to their end into `out`.
  [[nodiscard]] bool copy_events(std::ostream& out, std::streamoff from);
  [[nodiscard]] std::expected<void, std::string> keep_newest();

  std::string path_;
  std::fstream file_;
  std::uint32_t keep_ = kDefaultTraceIterations;
  std::vector<std::string> node_names_;          // JSON string bodies, per plan node
  std::vector<std::string> step_names_;          // the step IRI's local name, likewise
  std::vector<std::string> node_ids_;            // for failure messages
  std::uint32_t workers_named_ = 0;              // thread names written for workers 1..this
  std::streamoff end_of_events_ = 0;             // where the closing brackets start
  std::deque<std::streamoff> iteration_starts_;  // offset of each kept iteration's events
  std::string text_;                             // an iteration's events, reused
  std::vector<std::size_t> runs_;                // the nodes that ran in it, reused
};

}  // namespace qv::observe
