// What a recorded iteration leaves in its trace buffer, read on the calling
// thread once run_plan_iteration has returned, as the trace file and the
// statistics read it.

#include "executor/trace_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/executor_test_support.h"
#include "support/pipeline_text.h"

namespace qv::test {
namespace {

using executor::NodeRunRecord;
using executor::RunOutcome;
using executor::TraceBuffer;

// Runs small plans with a trace buffer attached and checks what the buffer holds afterwards: phase
// times for the iteration and, per node, outcome, status, times, worker and byte counts. The
// buffer is made with one slot per node, and slots follow the order in which the nodes are listed.
// It describes the latest iteration only, so a slot says something about a node only if that node
// ran in this iteration, which the tests ask first.
TestNode emit(const std::string& id, std::map<std::string, std::string> extra = {}) {
  extra["tag"] = json_string(id);
  extra["kind"] = std::to_string(QV_STORAGE_STRING);
  extra["text"] = json_string("hello");
  return {id, "Emit", extra};
}

TestNode record(const std::string& id, std::map<std::string, std::string> extra = {}) {
  extra["tag"] = json_string(id);
  return {id, "Record", extra};
}

// Two workers, two units in total and one thread per step: two nodes can overlap, and each is
// granted exactly one unit.
const executor::ExecutionOptions kTwoWorkers{2, 2, 1, true, false};

// Two iterations run into the same buffer, and the checks see the second. Times must follow one
// chain: validation, dispatch, node ready, node begin, node end, iteration end.
TEST(TraceBuffer, RecordsEveryRunWithItsTimesAndSizes) {
  ExecFixture fx;
  TraceBuffer buffer(3);
  // e feeds r; alone has no inputs and runs beside them.
  auto result = fx.run({emit("e"), record("r"), record("alone", {{"sleep_ms", "5"}})},
                       {{"e", "out", "r", "in", ""}}, kTwoWorkers, 2, &buffer);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(buffer.iteration, 2u);
  const executor::IterationTimes& times = buffer.times;
  EXPECT_LE(times.begin, times.validation_begin);
  EXPECT_LE(times.validation_begin, times.validation_end);
  EXPECT_LE(times.validation_end, times.dispatch_begin);
  EXPECT_FALSE(times.validation_failed);

  for (std::size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const NodeRunRecord& run = buffer.nodes[n];
    EXPECT_TRUE(executor::ran_in_current_iteration(buffer, n));
    EXPECT_EQ(run.outcome, RunOutcome::kOk);
    EXPECT_TRUE(run.called);
    EXPECT_EQ(run.status, 0);
    EXPECT_LE(times.dispatch_begin, executor::ready_time(buffer, n));
    EXPECT_LE(executor::ready_time(buffer, n), run.begin);
    EXPECT_LE(run.begin, run.end);
    EXPECT_LE(run.end, times.end);
    EXPECT_TRUE(run.worker == 1 || run.worker == 2) << run.worker;
    EXPECT_EQ(run.units, 1u);
    EXPECT_EQ(run.granted, 1u);
  }
  const NodeRunRecord& e = buffer.nodes[0];
  const NodeRunRecord& r = buffer.nodes[1];
  // r became ready when e's run ended, and only then started.
  EXPECT_EQ(r.ready_iteration, 2u);
  EXPECT_EQ(r.ready, e.end);
  // A node without inputs waits for no other node, so its ready time is the start of dispatch.
  EXPECT_EQ(executor::ready_time(buffer, 0), times.dispatch_begin);
  EXPECT_EQ(e.input_bytes, 0u);
  EXPECT_EQ(e.output_bytes, 5u);
  EXPECT_EQ(r.input_bytes, 5u + 2u);  // "hello" and the empty multi-input object
  EXPECT_EQ(r.output_bytes, 5u);      // passed through
  // Times are in nanoseconds: the 5 ms sleep must show up as at least 5,000,000.
  EXPECT_GE(buffer.nodes[2].end - buffer.nodes[2].begin, 5'000'000);
}

// Both first nodes return a non-zero status, but 2 from the window step means "no output yet" and
// is recorded as an early stop, not a failure. Either way no output bytes are counted and the node
// behind it does not run.
TEST(TraceBuffer, OutcomesOfFailedAndStoppedNodes) {
  struct Case {
    const char* name;
    std::vector<TestNode> nodes;
    RunOutcome first;
    std::int32_t first_status;
    bool second_runs;
  };
  const Case kCases[] = {
      {"failed step", {emit("e", {{"status", "1"}}), record("r")}, RunOutcome::kFailed, 1, false},
      {"window without output",
       {{"w", "qv:basic-signal/FifoWindowBufferStep", {}}, record("r")},
       RunOutcome::kStoppedEarly,
       2,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecFixture fx;
    TraceBuffer buffer(2);
    // The run's own result is dropped because the cases differ in it: an early stop is not an
    // error. The buffer alone is checked.
    static_cast<void>(
        fx.run(c.nodes, {{c.nodes[0].id, "out", "r", "in", ""}}, kTwoWorkers, 1, &buffer));
    ASSERT_TRUE(executor::ran_in_current_iteration(buffer, 0));
    EXPECT_EQ(buffer.nodes[0].outcome, c.first);
    EXPECT_EQ(buffer.nodes[0].status, c.first_status);
    EXPECT_EQ(buffer.nodes[0].output_bytes, 0u);
    EXPECT_EQ(executor::ran_in_current_iteration(buffer, 1), c.second_runs);
  }
}

// Only r fails validation, yet e must not run either, since validation covers the whole plan
// before dispatch. The end time is still set, so the trace of such an iteration has a closed time
// span.
TEST(TraceBuffer, FailedValidationRunsNothing) {
  ExecFixture fx;
  TraceBuffer buffer(2);
  auto result = fx.run({emit("e"), record("r", {{"validate_status", "1"}})},
                       {{"e", "out", "r", "in", ""}}, kTwoWorkers, 1, &buffer);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(buffer.times.validation_failed);
  EXPECT_LE(buffer.times.validation_end, buffer.times.end);
  EXPECT_FALSE(executor::ran_in_current_iteration(buffer, 0));
  EXPECT_FALSE(executor::ran_in_current_iteration(buffer, 1));
}

}  // namespace
}  // namespace qv::test
