// The trace file as users open it: the engine runs real pipelines of the
// trace test steps with "--trace", and the file is read back with a JSON
// parser.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "observe/observe_test_support.h"

namespace qv::test {
namespace {

using nlohmann::json;

// Node parameters are passed as text, so the delay becomes a string here; the nesting test turns
// it back into a number to check run durations.
std::string sleep_ms(int ms) { return std::to_string(ms); }

// src feeds a, b (three threads) and c; a and b also reach c's multi-input
// port under the labels "a" and "b".
const std::vector<WorkNode> kDiamond = {
    {"src", "Work", {{"sleep_ms", sleep_ms(2)}}},
    {"a", "Work", {{"sleep_ms", sleep_ms(5)}}},
    {"b", "Team", {{"sleep_ms", sleep_ms(5)}}},
    {"c", "Work", {{"sleep_ms", sleep_ms(1)}}},
};
const std::vector<WorkEdge> kDiamondEdges = {
    {"src", "a"}, {"src", "b"}, {"src", "c"}, {"a", "c", "many", "a"}, {"b", "c", "many", "b"}};

// Returns a pointer into the vector passed in, so that vector must be a named one that outlives
// the result. The first match wins and node ids repeat in every iteration, so callers first narrow
// the runs to one iteration with runs_of. A node that did not run gives nullptr.
const json* find_run(const std::vector<json>& runs, const std::string& id) {
  for (const json& run : runs)
    if (run.at("name") == id) return &run;
  return nullptr;
}

// Times are compared as whole nanoseconds, which lets a test demand exact equality, as the failure
// marker's test does. An event's end is not stored: it is start plus duration.
std::int64_t begin_ns(const json& event) { return nanoseconds(event.at("ts")); }
std::int64_t end_ns(const json& event) {
  return nanoseconds(event.at("ts")) + nanoseconds(event.at("dur"));
}

// Both bounds are inclusive, so an event that starts or ends together with the outer one still
// counts as nested.
bool within(const json& inner, const json& outer) {
  return begin_ns(inner) >= begin_ns(outer) && end_ns(inner) <= end_ns(outer);
}

class TraceFileTest : public ::testing::Test {
 protected:
  // Must stay declared before trace_path, whose initializer calls it: members are initialized in
  // declaration order.
  TraceFixture fx;
  std::string trace_path = fx.file("trace.json");
};

// Two workers share a budget of four threads, of which b takes three, so runs can overlap and wait
// for each other. The checks therefore compare times between events and expect no fixed schedule.
TEST_F(TraceFileTest, EveryRunNestedInItsIterationInDependencyOrder) {
  ProgramRun run = fx.run(kDiamond, kDiamondEdges,
                          {"--trace", trace_path, "--iterations", "3", "--engine-threads", "2",
                           "--max-total-threads", "4"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const Trace trace = read_trace(trace_path);

  EXPECT_EQ(trace.process_name, "qv_pipeline_v2");
  EXPECT_EQ(trace.thread_names.at(0), "engine");
  // No --trace-iterations is given here, so this is the default.
  EXPECT_EQ(trace.document.at("otherData").at("trace_iterations"), 100);
  // These two are assertions because the loop below indexes both lists by iteration.
  ASSERT_EQ(trace.iterations.size(), 3u);
  ASSERT_EQ(trace.validations.size(), 3u);
  // Three iterations of four nodes give 12 runs.
  EXPECT_EQ(trace.runs.size(), 3 * kDiamond.size());
  EXPECT_TRUE(trace.failures.empty());

  // Iterations are numbered from 1 in the file while the lists start at 0, hence the i - 1 below.
  for (std::int64_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    const json& iteration = trace.iterations[i - 1];
    EXPECT_EQ(iteration.at("name"), "iteration " + std::to_string(i));
    EXPECT_EQ(iteration.at("tid"), 0);
    EXPECT_EQ(iteration.at("args").at("status"), "ok");
    EXPECT_EQ(iteration.at("args").at("node_runs"), kDiamond.size());
    const json& validation = trace.validations[i - 1];
    EXPECT_EQ(validation.at("args").at("iteration"), i);
    EXPECT_TRUE(within(validation, iteration));

    const std::vector<json> runs = runs_of(trace, i);
    ASSERT_EQ(runs.size(), kDiamond.size());
    for (const WorkNode& node : kDiamond) {
      SCOPED_TRACE(node.id);
      const json* event = find_run(runs, node.id);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->at("ph"), "X");
      EXPECT_EQ(event->at("cat"), node.step);
      EXPECT_TRUE(within(*event, iteration));
      // Validation of the whole iteration comes first: no node may begin before it has ended.
      EXPECT_GE(begin_ns(*event), end_ns(validation));
      // The track number and its name must agree: a run on track 2 belongs to "worker 2". Track 0
      // is the engine's own.
      EXPECT_EQ(trace.thread_names.at(event->at("tid").get<std::int64_t>()),
                "worker " + std::to_string(event->at("tid").get<std::int64_t>()));
      // The step sleeps at least as long as it is told.
      EXPECT_GE(nanoseconds(event->at("dur")),
                std::stoll(node.parameters.at("sleep_ms")) * 1'000'000);
      // Zero is allowed, since a run may start without waiting.
      EXPECT_GE(nanoseconds(event->at("args").at("wait_us")), 0);
    }
    // A target may begin at the very nanosecond its last source ends, but not earlier. The lookups
    // are dereferenced unchecked because the loop above has already asserted a run for each node.
    for (const WorkEdge& edge : kDiamondEdges) {
      SCOPED_TRACE(edge.source + " -> " + edge.target);
      EXPECT_GE(begin_ns(*find_run(runs, edge.target)), end_ns(*find_run(runs, edge.source)));
    }
  }

  // Runs on one worker never overlap.
  std::map<std::int64_t, std::vector<json>> by_worker;
  // Grouped over all three iterations, so an overlap across an iteration boundary would show too.
  for (const json& run : trace.runs) by_worker[run.at("tid").get<std::int64_t>()].push_back(run);
  // An upper bound only: with two engine threads, one worker may still happen to take every run.
  EXPECT_LE(by_worker.size(), 2u);
  for (auto& [worker, runs] : by_worker) {
    SCOPED_TRACE("worker " + std::to_string(worker));
    EXPECT_GE(worker, 1);
    // The order of events in the file is not relied on. Once sorted by start, comparing neighbours
    // is enough: if each run starts after the one before it ends, no two runs on that worker
    // overlap.
    std::sort(runs.begin(), runs.end(),
              [](const json& x, const json& y) { return begin_ns(x) < begin_ns(y); });
    for (std::size_t k = 1; k < runs.size(); ++k) EXPECT_GE(begin_ns(runs[k]), end_ns(runs[k - 1]));
  }
}

TEST_F(TraceFileTest, RunArguments) {
  ProgramRun run =
      fx.run(kDiamond, kDiamondEdges,
             {"--trace", trace_path, "--engine-threads", "2", "--max-total-threads", "4"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The parsed trace is a temporary that ends with this statement; the named vector keeps the
  // events alive for the pointers find_run returns.
  const std::vector<json> runs = runs_of(read_trace(trace_path), 1);

  // Input sizes add up per port. src has nothing connected and counts just the 2 bytes of "{}"; a
  // and b add one double, 8 + 2 = 10; c gets a double from src and the 13-byte object, 8 + 13 =
  // 21.
  struct Expected {
    const char* id;
    int threads;      // granted and reserved: Team asks for three
    int input_bytes;  // a double is 8 bytes; an unconnected multi port gets "{}"
  };
  // c's multi port receives {"a":1,"b":1} (13 bytes) in whichever order.
  const Expected kCases[] = {{"src", 1, 2}, {"a", 1, 10}, {"b", 3, 10}, {"c", 1, 21}};
  for (const Expected& c : kCases) {
    SCOPED_TRACE(c.id);
    const json* event = find_run(runs, c.id);
    ASSERT_NE(event, nullptr);
    const json& args = event->at("args");
    EXPECT_EQ(args.at("status"), "ok");
    EXPECT_EQ(args.at("step_status"), 0);
    EXPECT_EQ(args.at("granted_threads"), c.threads);
    // Equal to the grant in each case, as the budget of four covers even the three threads of b.
    EXPECT_EQ(args.at("reserved_units"), c.threads);
    EXPECT_EQ(args.at("input_bytes"), c.input_bytes);
    EXPECT_EQ(args.at("output_bytes"), 8);
    // The key is left out on success, not written as an empty string.
    EXPECT_FALSE(args.contains("error"));
  }
}

TEST_F(TraceFileTest, FailedRunCarriesItsMessage) {
  // A copy, because the other tests share kDiamond. Index 1 is node a.
  std::vector<WorkNode> nodes = kDiamond;
  nodes[1].parameters["fail_at"] = "2";  // a fails in the second iteration
  ProgramRun run = fx.run(nodes, kDiamondEdges,
                          {"--trace", trace_path, "--iterations", "3", "--max-total-threads", "4"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Execution failed for node a\n");
  const Trace trace = read_trace(trace_path);

  // The failed iteration is still written, with its status and message, so two of the three
  // requested are present.
  ASSERT_EQ(trace.iterations.size(), 2u);  // the third never ran
  EXPECT_EQ(trace.iterations[0].at("args").at("status"), "ok");
  const json& failed = trace.iterations[1].at("args");
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(failed.at("error"), "Execution failed for node a");

  // Only a and c are checked here. b does not depend on a, so whether it ran in this iteration is
  // left open.
  const std::vector<json> second = runs_of(trace, 2);
  const json* a = find_run(second, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->at("args").at("status"), "failed");
  EXPECT_EQ(a->at("args").at("step_status"), 1);
  EXPECT_EQ(a->at("args").at("output_bytes"), 0);
  EXPECT_EQ(a->at("args").at("error"), "Execution failed for node a");
  EXPECT_EQ(find_run(second, "c"), nullptr);  // downstream of the failure

  // Besides the failed run there is one separate failure marker. It lies on the track of the
  // worker that ran a, at exactly the nanosecond a's run ends, so a viewer shows it at the end of
  // that run.
  ASSERT_EQ(trace.failures.size(), 1u);
  const json& instant = trace.failures[0];
  EXPECT_EQ(instant.at("name"), "Execution failed for node a");
  EXPECT_EQ(instant.at("args").at("message"), "Execution failed for node a");
  EXPECT_EQ(instant.at("tid"), a->at("tid"));
  EXPECT_EQ(nanoseconds(instant.at("ts")), end_ns(*a));
}

// The error text is given as a quoted JSON string, and the message shows it without the quotes.
// src itself is valid, yet it does not run either, because one failed validation stops the
// iteration before any node.
TEST_F(TraceFileTest, FailedValidationIsTheValidationEvent) {
  ProgramRun run =
      fx.run({{"src", "Work", {}}, {"bad", "Work", {{"validate_error", "\"no way\""}}}},
             {{"src", "bad"}}, {"--trace", trace_path});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Validation error on node bad: no way\n");
  const Trace trace = read_trace(trace_path);

  EXPECT_TRUE(trace.runs.empty());
  ASSERT_EQ(trace.validations.size(), 1u);
  EXPECT_EQ(trace.validations[0].at("args").at("status"), "failed");
  EXPECT_EQ(trace.validations[0].at("args").at("error"), "Validation error on node bad: no way");
  // The iteration is recorded although it holds no run, so the failure has a place on the
  // timeline.
  ASSERT_EQ(trace.iterations.size(), 1u);
  EXPECT_EQ(trace.iterations[0].at("args").at("status"), "failed");
  EXPECT_EQ(trace.iterations[0].at("args").at("node_runs"), 0);
  ASSERT_EQ(trace.failures.size(), 1u);
  // Validation belongs to the engine's track, whereas a failing step is marked on its worker's
  // track.
  EXPECT_EQ(trace.failures[0].at("tid"), 0);
}

// Step status 2 ends the branch without an error: "after" is skipped, the iteration counts as ok
// and the engine exits with 0.
TEST_F(TraceFileTest, EarlyStopIsNoFailure) {
  ProgramRun run = fx.run({{"src", "Work", {}}, {"window", "Window", {}}, {"after", "Work", {}}},
                          {{"src", "window"}, {"window", "after"}}, {"--trace", trace_path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Trace trace = read_trace(trace_path);
  const std::vector<json> runs = runs_of(trace, 1);
  // Two of three nodes: the one behind the window has no event at all.
  ASSERT_EQ(runs.size(), 2u);
  const json* window = find_run(runs, "window");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->at("args").at("status"), "stopped_early");
  EXPECT_EQ(window->at("args").at("step_status"), 2);
  // The category can differ from the step name given in the pipeline, which is "Window" here.
  EXPECT_EQ(window->at("cat"), "FifoWindowBufferStep");
  EXPECT_EQ(trace.iterations[0].at("args").at("status"), "ok");
  EXPECT_TRUE(trace.failures.empty());
}

// The step ends the process in its third call as a SIGKILL would: the trace
// holds the two completed iterations and parses.
TEST_F(TraceFileTest, KilledEngineLeavesTheCompletedIterations) {
  ProgramRun run = fx.run({{"src", "Work", {}}, {"victim", "Work", {{"kill_at", "3"}}}},
                          {{"src", "victim"}}, {"--trace", trace_path, "--iterations", "5"});
  EXPECT_NE(run.exit_code, 0);
  const Trace trace = read_trace(trace_path);
  ASSERT_EQ(trace.iterations.size(), 2u);
  EXPECT_EQ(trace.iterations[1].at("args").at("iteration"), 2);
  // Two nodes in two iterations. In the third, src had already finished before its dependent
  // victim was called, yet that run is absent: an incomplete iteration leaves no runs behind.
  EXPECT_EQ(trace.runs.size(), 4u);
}

// A write that fails half-way (a full disk; here the file size limit, with
// its signal ignored, which the engine inherits) must not leave the file cut
// in the middle of an event: the trace ends with the last whole iteration.
TEST_F(TraceFileTest, FailedWriteLeavesValidJson) {
#if defined(_WIN32)
  GTEST_SKIP() << "a file size limit is a POSIX facility";
#else
  std::vector<std::string> args = {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"",
                                   QV_ENGINE_EXE};
  const std::vector<std::string> engine =
      fx.engine_args({{"src", "Work", {}}, {"next", "Work", {}}}, {{"src", "next"}},
                     {"--trace", trace_path, "--iterations", "400", "--trace-iterations", "1000"});
  args.insert(args.end(), engine.begin(), engine.end());
  ProgramRun run = run_program("/bin/sh", args, {{"QV_ALLOW_DIRECT_ENGINE", "1"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Failed to write trace file '" + trace_path + "'; the trace stops here\n");
  EXPECT_LE(std::filesystem::file_size(trace_path), 8u * 512);
  const Trace trace = read_trace(trace_path);
  ASSERT_FALSE(trace.iterations.empty());
  EXPECT_EQ(trace.runs.size(), 2 * trace.iterations.size());
#endif
}

// With keep 2, iterations 1 to 3 pile up; the fourth makes 2 * 2 = 4 and the file shrinks to {3,
// 4}. The fifth gives {3, 4, 5}, the sixth shrinks it to {5, 6}, and the seventh leaves {5, 6, 7}.
// So a file holds at least the newest `keep` iterations once that many have run, and fewer than
// twice as many.
TEST_F(TraceFileTest, KeepsTheLastIterations) {
  struct Case {
    int iterations;
    int keep;
    std::set<std::int64_t> kept;  // rewritten to the newest `keep` at 2 * keep
  };
  const Case kCases[] = {
      {1, 1, {1}}, {2, 1, {2}}, {3, 1, {3}}, {3, 2, {1, 2, 3}}, {4, 2, {3, 4}}, {7, 2, {5, 6, 7}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.iterations) + " iterations, keep " + std::to_string(c.keep));
    // All cases write to the same path, so each also shows that a new engine run replaces the
    // older trace instead of adding to it.
    ProgramRun run = fx.run({{"src", "Work", {}}, {"next", "Work", {}}}, {{"src", "next"}},
                            {"--trace", trace_path, "--iterations", std::to_string(c.iterations),
                             "--trace-iterations", std::to_string(c.keep)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Trace trace = read_trace(trace_path);
    std::set<std::int64_t> kept;
    for (const json& iteration : trace.iterations)
      kept.insert(iteration.at("args").at("iteration").get<std::int64_t>());
    EXPECT_EQ(kept, c.kept);
    // Runs are dropped together with their iteration: two nodes for each one kept.
    EXPECT_EQ(trace.runs.size(), 2 * c.kept.size());
    EXPECT_EQ(trace.document.at("otherData").at("trace_iterations"), c.keep);
    // The rewritten file still names every track.
    for (const json& event : trace.runs)
      EXPECT_TRUE(trace.thread_names.contains(event.at("tid").get<std::int64_t>()));
    EXPECT_EQ(trace.process_name, "qv_pipeline_v2");
    // Rewriting must leave no file of this name beside the trace.
    EXPECT_FALSE(std::filesystem::exists(trace_path + ".partial"));
  }
}

// Recording a run must not make short nodes look long: a plan of no-op nodes
// stays on the one worker the unrecorded run uses. The first iteration may
// spread them (nothing is known of their times yet), and a node an interrupt
// held up is handed over in the iteration after, so only half of the later
// iterations are asked to use one; nodes taken for long spread nearly all.
// Whether a node counts as short depends on its recorded run time staying
// under a microsecond, which a sanitizer or debug build does not promise.
TEST_F(TraceFileTest, ShortNodesStayOnOneWorker) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
  GTEST_SKIP() << "a no-op node takes longer than the hand-over threshold in this build";
#elif defined(_WIN32)
  GTEST_SKIP() << "under Wine a no-op node's run time is not the machine's";
#endif
  constexpr int kIterations = 40;
  // The root's run makes all leaves ready at once: leaves that looked long
  // would be handed to idle workers, each starting a thread.
  std::vector<WorkNode> nodes = {{"root", "Work", {}}};
  std::vector<WorkEdge> edges;
  for (int i = 0; i < 40; ++i) {
    nodes.push_back({"leaf" + std::to_string(i), "Work", {}});
    edges.push_back({"root", nodes.back().id});
  }
  const std::vector<std::vector<std::string>> kRecordings = {
      {}, {"--stats"}, {"--metrics-file", fx.file("run.prom")}};
  for (const std::vector<std::string>& recording : kRecordings) {
    SCOPED_TRACE(recording.empty() ? "trace alone" : recording.front());
    std::vector<std::string> args = {"--trace",          trace_path,
                                     "--iterations",     std::to_string(kIterations),
                                     "--engine-threads", "4"};
    args.insert(args.end(), recording.begin(), recording.end());
    ProgramRun run = fx.run(nodes, edges, args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Trace trace = read_trace(trace_path);
    int single = 0;
    std::string workers_per_iteration;
    for (std::int64_t i = 2; i <= kIterations; ++i) {
      const std::vector<json> runs = runs_of(trace, i);
      ASSERT_EQ(runs.size(), nodes.size()) << "iteration " << i;
      std::set<std::int64_t> workers;
      for (const json& event : runs) workers.insert(event.at("tid").get<std::int64_t>());
      if (workers.size() == 1) ++single;
      workers_per_iteration += " " + std::to_string(workers.size());
    }
    EXPECT_GE(single, (kIterations - 1) / 2) << "workers per iteration:" << workers_per_iteration;
  }
}

// Exit code 2 marks an option value that is unacceptable in itself, 1 a path that reads well but
// cannot be used as an output file.
TEST_F(TraceFileTest, OutputFileProblems) {
  // The folder "missing" is not created, so opening a file in it fails.
  const std::string missing = fx.file("missing/out.json");
  const std::string directory = fx.file("");
  // A line feed in a path stays inside the one line of its message.
  const std::string forged = fx.file("missing\n/out.json");
  // What the message must show: a backslash and the letter n in place of the real line feed above.
  const std::string forged_shown = fx.file("missing\\n/out.json");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case kCases[] = {
      {{"--trace-iterations", "0"}, 2, "Invalid value for --trace-iterations: '0'\n"},
      {{"--trace-iterations", "x"}, 2, "Invalid value for --trace-iterations: 'x'\n"},
      {{"--trace", ""}, 2, "Invalid value for --trace: ''\n"},
      {{"--stats-json", ""}, 2, "Invalid value for --stats-json: ''\n"},
      {{"--graph", ""}, 2, "Invalid value for --graph: ''\n"},
      {{"--trace", missing}, 1, "Failed to open trace file '" + missing + "'\n"},
      {{"--trace", directory}, 1, "Trace file is not a regular file: '" + directory + "'\n"},
      {{"--stats-json", missing}, 1, "Failed to open statistics file '" + missing + "'\n"},
      {{"--graph", missing}, 1, "Failed to write graph file '" + missing + "'\n"},
      {{"--trace", forged}, 1, "Failed to open trace file '" + forged_shown + "'\n"},
      {{"--stats-json", forged}, 1, "Failed to open statistics file '" + forged_shown + "'\n"},
      {{"--graph", forged}, 1, "Failed to write graph file '" + forged_shown + "'\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProgramRun run = fx.run({{"src", "Work", {{"kill_at", "1"}}}}, {}, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);  // and nothing ran: the step would have ended the engine
  }
}

}  // namespace
}  // namespace qv::test
