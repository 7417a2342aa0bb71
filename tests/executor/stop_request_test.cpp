// Stopping a running engine as orchestrators and operators do, with SIGTERM
// or SIGINT: running nodes finish, no new one starts, one line says where the
// run stopped, and a second signal ends the engine at once.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "executor/executor_test_support.h"

#if !defined(_WIN32)
#include "executor/engine_process.h"
#endif

namespace qv::test {
namespace {

using namespace std::chrono_literals;

#if defined(_WIN32)

// Runs the real engine as a child process and stops it with signals. On POSIX systems each test
// writes a pipeline, starts the engine on it, waits until the record file shows how far the run
// has got, sends the signal, and then checks exit code, error text and recorded lines. Waiting for
// the record line first is what makes the timing dependable: the signal lands in a known phase of
// the run. On Windows a single skipped test stands in for them.
TEST(StopRequest, ThroughTheEngine) {
  QV_SKIP_ON_WINDOWS("signals; Ctrl+C needs a console shared with the engine");
}

#else

// Far beyond what any case needs; only a hang reaches it.
constexpr auto kEnded = 60s;

// A slow node and the node after it.
const std::vector<TestNode> kSlowThenNext = {
    {"slow", "Emit", {{"tag", "\"slow\""}, {"sleep_ms", "1500"}}},
    {"next", "Record", {{"tag", "\"next\""}}}};
const std::vector<TestEdge> kSlowToNext = {{"slow", "out", "next", "in", ""}};

// The pipeline and the record file belong to the fixture, so declare the fixture before the
// engine: locals are destroyed in reverse order, and the process handle then goes first.
EngineProcess start(const ExecFixture& fx, const std::vector<TestNode>& nodes,
                    const std::vector<TestEdge>& edges, const std::vector<std::string>& args) {
  const std::string path = fx.scratch().write("pipeline.jsonld", exec_pipeline(nodes, edges));
  std::vector<std::string> all = {"--pipeline", path, "--plugins", fx.plugin_dir()};
  all.insert(all.end(), args.begin(), args.end());
  return EngineProcess(all, {{"QV_EXEC_RECORD", fx.record_path()}});
}

std::size_t count(const ExecFixture& fx, const std::string& prefix) {
  return with_prefix(fx.records(), prefix).size();
}

// The slow node sleeps 1.5 s, so the signal sent after its "enter" line finds it running. Its
// "leave" line proves it was allowed to finish; the missing "enter next" proves that its finished
// output started nothing.
TEST(StopRequest, RunningNodeFinishesAndNoNewNodeStarts) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    // A new fixture per signal gives each run its own record file; otherwise the second wait could
    // match the first run's line.
    ExecFixture fx;
    EngineProcess engine = start(fx, kSlowThenNext, kSlowToNext, {"--iterations", "3"});
    ASSERT_TRUE(wait_for_line(fx.record_path(), "enter slow"));
    engine.send_signal(signal_number);
    std::optional<ProgramRun> run = engine.wait(kEnded);
    // Must be an ASSERT: the optional is dereferenced right after, and it is empty if the engine
    // did not end in time.
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->err, "stopped after iteration 0 of 3 (iteration 1 was cut short)\n");
    EXPECT_EQ(count(fx, "leave slow"), 1u);
    EXPECT_EQ(count(fx, "enter next"), 0u);
  }
}

TEST(StopRequest, WaitBetweenIterationsEndsAtOnce) {
  ExecFixture fx;
  EngineProcess engine = start(fx, {{"a", "Emit", {{"tag", "\"a\""}}}}, {},
                               {"--iterations", "3", "--interval", "600"});
  ASSERT_TRUE(wait_for_line(fx.record_path(), "leave a"));
  // "leave a" is recorded from inside the step's call, before the iteration is over. The pause
  // lets the engine finish iteration 1, so the message has no "cut short" part.
  std::this_thread::sleep_for(100ms);  // into the wait
  engine.send_signal(SIGTERM);
  // Ten minutes of interval: only a wait that wakes for the signal ends here.
  std::optional<ProgramRun> run = engine.wait(kEnded);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->err, "stopped after iteration 1 of 3\n");
  EXPECT_EQ(count(fx, "enter a"), 1u);
}

// Both the node and the grace period last ten minutes, far beyond the 60 s limit, so only the
// second signal can end this run in time. The two signals differ so that the exit code shows which
// one counted: with SIGINT as 2 it is 130, not SIGTERM's 143.
TEST(StopRequest, SecondSignalEndsTheEngineAtOnce) {
  ExecFixture fx;
  EngineProcess engine =
      start(fx, {{"slow", "Emit", {{"tag", "\"slow\""}, {"sleep_ms", "600000"}}}}, {},
            {"--stop-grace", "600"});
  ASSERT_TRUE(wait_for_line(fx.record_path(), "enter slow"));
  engine.send_signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  engine.send_signal(SIGINT);
  std::optional<ProgramRun> run = engine.wait(kEnded);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 128 + SIGINT);
  EXPECT_EQ(run->err, "second stop request: ending now\n");
  EXPECT_EQ(count(fx, "leave slow"), 0u);
}

// The node would sleep for ten minutes, so ending within the limit means the engine gave up on it
// after 0.5 s. Abandoning a node this way still exits with 0.
TEST(StopRequest, NodesOutlastingTheGracePeriodAreLeftBehind) {
  ExecFixture fx;
  EngineProcess engine =
      start(fx, {{"slow", "Emit", {{"tag", "\"slow\""}, {"sleep_ms", "600000"}}}}, {},
            {"--iterations", "2", "--stop-grace", "0.5"});
  ASSERT_TRUE(wait_for_line(fx.record_path(), "enter slow"));
  engine.send_signal(SIGTERM);
  std::optional<ProgramRun> run = engine.wait(kEnded);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->err,
            "stopped after iteration 0 of 2 (iteration 1 was cut short: nodes still running after "
            "the 0.5 s grace period)\n");
}

// Iteration 1 fails at its first node and counts as completed; iteration 2 is cut short and is
// left out of the tally, hence "1 of 1" and not "1 of 2". The stop itself would exit with 0, so
// the 1 comes from the earlier failure.
TEST(StopRequest, EarlierFailuresStillMakeTheExitCode) {
  ExecFixture fx;
  EngineProcess engine = start(fx,
                               {{"a", "Emit", {{"tag", "\"a\""}, {"fail_at", "1"}}},
                                {"slow", "Record", {{"tag", "\"slow\""}, {"sleep_ms", "1000"}}},
                                {"next", "Record", {{"tag", "\"next\""}}}},
                               {{"a", "out", "slow", "in", ""}, {"slow", "out", "next", "in", ""}},
                               {"--iterations", "3", "--on-iteration-failure", "continue"});
  // The first iteration fails at a; the second reaches the slow node.
  ASSERT_TRUE(wait_for_line(fx.record_path(), "enter slow"));
  engine.send_signal(SIGTERM);
  std::optional<ProgramRun> run = engine.wait(kEnded);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->err,
            "iteration 1/3 failed: Execution failed for node a\n"
            "stopped after iteration 1 of 3 (iteration 2 was cut short)\n"
            "1 of 1 iterations failed\n");
}

#endif

}  // namespace
}  // namespace qv::test
