#pragma once

// What a recorded iteration leaves behind: the times and sizes of every node
// run, and the iteration's own phases, for the trace file and the per-node
// statistics.
//
// Each node has one record, allocated before the first iteration. A node runs
// at most once per iteration, so only the worker running it writes its record
// (and, before that, the one worker whose delivery made it ready): no lock and
// no allocation on a node's path, and no shared counter but the one a worker
// takes its number from, once an iteration. The calling thread reads the
// records once the iteration's pool has joined.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "executor/run_clock.h"
#include "qv/step_plugin.h"

namespace qv::executor {

using TraceClock = std::chrono::steady_clock;

// How a node run ended.
enum class RunOutcome : std::uint8_t {
  kOk,             // the step returned 0; its outputs were delivered
  kStoppedEarly,   // the window buffer had no output yet
  kFailed,         // the step returned another status, or the task threw
  kNoInputMemory,  // its multi-input text could not be allocated; the step was not called
};

// One node's latest run. Times are nanoseconds since the buffer's origin once
// the iteration has ended; while it runs, `ready`, `begin` and `end` hold
// run-clock ticks, which cost a fraction of a steady-clock read on a virtual
// machine. A cache line (or two) of its own: neighbouring nodes run on other
// workers.
struct alignas(64) NodeRunRecord {
  std::uint32_t iteration = 0;        // the recorded iteration that ran the node; 0: none yet
  std::uint32_t ready_iteration = 0;  // the iteration whose delivery set `ready`
  std::int64_t ready = 0;             // its last input arrived
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::uint64_t input_bytes = 0;   // payload bytes the step received
  std::uint64_t output_bytes = 0;  // payload bytes it delivered
  std::uint64_t units = 0;         // budget units the node held
  std::uint64_t granted = 0;       // threads the step was allowed
  std::uint32_t worker = 0;        // 1-based, in the order workers first ran a node
  std::int32_t status = 0;         // what the step returned, when it was called
  bool called = false;
  RunOutcome outcome = RunOutcome::kOk;
};

// The iteration's phases on the calling thread.
struct IterationTimes {
  std::int64_t begin = 0;
  std::int64_t validation_begin = 0;
  std::int64_t validation_end = 0;
  std::int64_t dispatch_begin = 0;  // nodes without inputs are ready from here
  std::int64_t end = 0;
  bool validation_failed = false;
};

struct TraceBuffer {
  explicit TraceBuffer(std::size_t node_count);

  TraceClock::time_point origin;
  std::size_t node_count = 0;
  std::unique_ptr<NodeRunRecord[]> nodes;
  std::uint32_t iteration = 0;  // the last iteration begun, 1-based
  IterationTimes times;
  // Workers of the current iteration take their numbers from here, once each.
  std::atomic<std::uint32_t> workers_seen{0};
  // Unique to the buffer and iteration, so a thread kept from an earlier
  // iteration (or another buffer) takes a fresh number.
  std::uint64_t generation = 0;
  // The run clock against the buffer's clock: read together at the begin of
  // the first iteration and of the current one. Node times are converted
  // from the current iteration's pair, so they line up with its phases
  // however long the run has lasted.
  std::uint64_t first_ticks = 0;
  std::int64_t first_ns = 0;
  std::uint64_t iteration_ticks = 0;
  std::int64_t iteration_ns = 0;
  double ns_per_tick = 1;
  bool converted = true;  // the current iteration's node times are nanoseconds
};

// Nanoseconds since the buffer's origin. Any thread.
[[nodiscard]] inline std::int64_t trace_now(const TraceBuffer& buffer) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TraceClock::now() - buffer.origin)
      .count();
}

// Starts the next iteration: its number, its begin time, fresh worker numbers.
// Calling thread, before any worker starts.
void begin_recorded_iteration(TraceBuffer& buffer);

// Converts the node times of the current iteration to nanoseconds and marks
// its end. Calling thread, once the pool has joined; a second call does
// nothing to the node times.
void end_recorded_iteration(TraceBuffer& buffer);

// The calling worker's number in the current iteration, taken on its first
// node. Worker threads.
[[nodiscard]] std::uint32_t trace_worker(TraceBuffer& buffer);

// Whether the node ran in the buffer's current iteration. Calling thread,
// after the pool has joined.
[[nodiscard]] inline bool ran_in_current_iteration(const TraceBuffer& buffer, std::size_t node) {
  return buffer.iteration != 0 && buffer.nodes[node].iteration == buffer.iteration;
}

// When the node became ready in the current iteration: the delivery that
// completed its inputs, or the start of dispatch for a node without inputs.
[[nodiscard]] inline std::int64_t ready_time(const TraceBuffer& buffer, std::size_t node) {
  const NodeRunRecord& record = buffer.nodes[node];
  return record.ready_iteration == buffer.iteration ? record.ready : buffer.times.dispatch_begin;
}

// What the node task tells the record of its run; the untraced task uses an
// empty probe that compiles to nothing. `own_ticks` adds up the run-clock
// ticks the probe itself took: the scheduler leaves them out of the node's
// run time, so that recording a run does not change how it is scheduled.
struct NodeRunProbe {
  TraceBuffer& buffer;
  NodeRunRecord& record;
  std::uint64_t own_ticks = 0;

  // The task has passed the failure check and the step will be prepared.
  // Timed: the record's line was last written by the worker that made the
  // node ready, most often on another core.
  void started(std::uint64_t units, std::uint64_t granted) {
    const std::uint64_t entered = run_clock_now();
    record.iteration = buffer.iteration;
    record.units = units;
    record.granted = granted;
    record.called = false;
    record.status = 0;
    record.input_bytes = 0;
    record.output_bytes = 0;
    record.outcome = RunOutcome::kFailed;
    const std::uint64_t begin = run_clock_now();
    record.begin = static_cast<std::int64_t>(begin);
    own_ticks = begin - entered;
  }
  // A few additions, left untimed: two more clock reads would cost more.
  void called(std::int32_t status, std::span<const Payload> inputs,
              std::span<const Payload> outputs) {
    record.called = true;
    record.status = status;
    std::uint64_t input_bytes = 0;
    for (const Payload& p : inputs) input_bytes += p.size;
    record.input_bytes = input_bytes;
    // Nothing is delivered after another status.
    if (status == 0) {
      std::uint64_t output_bytes = 0;
      for (const Payload& p : outputs) output_bytes += p.size;
      record.output_bytes = output_bytes;
    }
  }
  void no_input_memory() { record.outcome = RunOutcome::kNoInputMemory; }
};

}  // namespace qv::executor
