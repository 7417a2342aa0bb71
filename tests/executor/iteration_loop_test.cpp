// The engine's main loop as operators meet it: how many iterations run, the
// waits between them, the progress lines and the exit codes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "executor/executor_test_support.h"

namespace qv::test {
namespace {

// Runs the engine on pipelines of one or two nodes and judges it by its exit code, its two output
// streams and how often node a was entered. Each test makes an ExecFixture, hands nodes, edges and
// command-line arguments to run_engine, then counts runs through runs_of from the records the
// steps left. Table cases get a fixture each, so their counts start from nothing. Node parameters
// are JSON text, which is why string values carry quotes of their own.
const std::vector<TestNode> kOneNode = {{"a", "Emit", {{"tag", "\"a\""}}}};

// Matches by prefix, so a node whose id merely begins with a would be counted as well; keep other
// ids in these pipelines clear of that.
std::size_t runs_of(const ExecFixture& fx) { return with_prefix(fx.records(), "enter a").size(); }

TEST(IterationLoop, IterationCounts) {
  const struct {
    std::vector<std::string> args;
    // Zero or a negative count still gives one run. With a duration, the expected count is
    // duration over interval, rounded up: 0.1 / 0.03 = 3.33 gives 4, and 0.05 / 1 gives 1. When
    // both limits are given the smaller holds: 0.2 / 0.1 = 2, not 100.
    std::size_t runs;
  } cases[] = {
      {{}, 1},
      {{"--iterations", "0"}, 1},
      {{"--iterations", "-3"}, 1},
      {{"--iterations", "3"}, 3},
      {{"--iterations", "1", "--interval", "30"}, 1},  // no wait after the last one
      {{"--duration", "0.1", "--interval", "0.03"}, 4},
      {{"--duration", "0.05", "--interval", "1"}, 1},
      {{"--duration", "0.2", "--iterations", "100", "--interval", "0.1"}, 2},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ExecFixture fx;
    ProgramRun run = fx.run_engine(kOneNode, {}, c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(runs_of(fx), c.runs);
  }
}

TEST(IterationLoop, DebugLinesNameEachIterationAndTheBudget) {
  ExecFixture fx;
  ProgramRun run =
      fx.run_engine(kOneNode, {}, {"--debug", "--iterations", "2", "--engine-threads", "8"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Searched as one string, so the two lines must follow each other directly. No total was given,
  // and it shows the engine's thread count, 8.
  EXPECT_NE(
      run.out.find("[OK] Execute plan iteration 1/2 (engine_threads=8, max_total_threads=8)\n"
                   "[OK] Execute plan iteration 2/2 (engine_threads=8, max_total_threads=8)\n"),
      std::string::npos)
      << run.out;
  ExecFixture split;
  run = split.run_engine(kOneNode, {},
                         {"--debug", "--engine-threads", "4", "--max-total-threads", "16"});
  EXPECT_NE(run.out.find("iteration 1/1 (engine_threads=4, max_total_threads=16)"),
            std::string::npos)
      << run.out;
}

TEST(IterationLoop, WaitsTheIntervalBetweenIterationsOnly) {
  ExecFixture fx;
  const auto start = std::chrono::steady_clock::now();
  ProgramRun run = fx.run_engine(kOneNode, {}, {"--iterations", "3", "--interval", "0.2"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(runs_of(fx), 3u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));  // two waits, none after the last
}

TEST(IterationLoop, DurationWithoutIntervalComesAfterEveryStage) {
  for (const char* interval : {"0", "-1"}) {
    ExecFixture fx;
    ProgramRun run =
        fx.run_engine(kOneNode, {}, {"--debug", "--duration", "10", "--interval", interval});
    // A usage error gives 2, not the 1 of a failed iteration. It comes only after the earlier
    // stages: the debug output gets as far as the resolved vtable of node a, yet no iteration
    // starts.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "Duration requires --interval > 0.\n");
    EXPECT_NE(run.out.find("[OK] Resolve step vtables\n  - a :: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Execute plan iteration"), std::string::npos);
    EXPECT_EQ(runs_of(fx), 0u);
  }
}

TEST(IterationLoop, AFailedIterationEndsTheRun) {
  ExecFixture fx;
  // fail_at 2 makes the step fail on its second run. The failing run leaves its enter record too,
  // so two runs are counted, and iterations 3 to 5 do not begin.
  ProgramRun run = fx.run_engine({{"a", "Emit", {{"tag", "\"a\""}, {"fail_at", "2"}}}}, {},
                                 {"--iterations", "5", "--debug"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Execution failed for node a\n");
  EXPECT_EQ(runs_of(fx), 2u);
  EXPECT_NE(run.out.find("iteration 2/5"), std::string::npos);
  EXPECT_EQ(run.out.find("iteration 3/5"), std::string::npos);
}

struct ContinueCase {
  const char* name;
  std::vector<TestNode> nodes;  // b, when there is one, runs after a
  std::vector<std::string> args;
  int exit_code;
  std::string err;
  std::size_t runs;  // of node a
};

// The case with a success in between, step by step: in iteration 1 a fails and b does not run;
// iteration 2 is b's first run and succeeds; iteration 3 is b's second run and fails; iteration 4
// succeeds. No two failures are adjacent, so the limit of 2 is not met. The closing line counts
// the iterations that ran, hence 3 of 3 and not 3 of 10 when the limit ends the run.
const std::vector<ContinueCase> kContinueCases = {
    {"one failure among four",
     {{"a", "Emit", {{"tag", "\"a\""}, {"fail_at", "2"}}}},
     {"--iterations", "4"},
     1,
     "iteration 2/4 failed: Execution failed for node a\n"
     "1 of 4 iterations failed\n",
     4},
    {"every iteration fails until the limit",
     {{"a", "Emit", {{"tag", "\"a\""}, {"status", "1"}}}},
     {"--iterations", "10", "--max-consecutive-failures", "3"},
     1,
     "iteration 1/10 failed: Execution failed for node a\n"
     "iteration 2/10 failed: Execution failed for node a\n"
     "iteration 3/10 failed: Execution failed for node a\n"
     "ending the run after 3 failed iterations in a row\n"
     "3 of 3 iterations failed\n",
     3},
    {"a success in between starts the count again",
     {{"a", "Emit", {{"tag", "\"a\""}, {"fail_at", "1"}}},
      {"b", "Record", {{"tag", "\"b\""}, {"fail_at", "2"}}}},
     {"--iterations", "4", "--max-consecutive-failures", "2"},
     1,
     "iteration 1/4 failed: Execution failed for node a\n"
     "iteration 3/4 failed: Execution failed for node b\n"
     "2 of 4 iterations failed\n",
     4},
    {"no failure", {{"a", "Emit", {{"tag", "\"a\""}}}}, {"--iterations", "3"}, 0, "", 3},
    {"validation failures count as failed iterations",
     {{"a", "Emit", {{"tag", "\"a\""}, {"diagnostics", "\"2:needs a value\""}}}},
     {"--iterations", "2"},
     1,
     "iteration 1/2 failed: Validation error on node a: needs a value\n"
     "iteration 2/2 failed: Validation error on node a: needs a value\n"
     "2 of 2 iterations failed\n",
     0},
};

TEST(IterationLoop, ContinueReportsEachFailureAndTheCount) {
  for (const ContinueCase& c : kContinueCases) {
    SCOPED_TRACE(c.name);
    ExecFixture fx;
    std::vector<std::string> args = {"--on-iteration-failure", "continue", "--interval", "0.01"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<TestEdge> edges;
    // Without this edge b could run although a failed, and b's own run count, on which its fail_at
    // depends, would shift.
    if (c.nodes.size() > 1) edges.push_back({"a", "out", "b", "in", ""});
    ProgramRun run = fx.run_engine(c.nodes, edges, args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(runs_of(fx), c.runs);
  }
}

TEST(IterationLoop, StopIsTheDefaultAndCanBeNamed) {
  ExecFixture fx;
  // The limit of 4 has no effect in this mode: the first failure, in iteration 2, ends the run,
  // and the message has neither an iteration prefix nor a closing count.
  ProgramRun run = fx.run_engine(
      {{"a", "Emit", {{"tag", "\"a\""}, {"fail_at", "2"}}}}, {},
      {"--iterations", "5", "--on-iteration-failure", "stop", "--max-consecutive-failures", "4"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Execution failed for node a\n");
  EXPECT_EQ(runs_of(fx), 2u);
}

TEST(IterationLoop, ValidationFailureThroughTheEngine) {
  ExecFixture fx;
  ProgramRun run = fx.run_engine(
      {{"a", "Emit", {{"tag", "\"a\""}, {"diagnostics", "\"2:needs a value\""}}}}, {}, {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Validation error on node a: needs a value\n");
  // The validation error comes before the step's call, so there is no enter record.
  EXPECT_EQ(runs_of(fx), 0u);
}

}  // namespace
}  // namespace qv::test
