// Per-node statistics: the percentile and sampling rules on their own, and the
// table and JSON file of a real run compared with the same run's trace.

#include "observe/node_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "observe/observe_test_support.h"

namespace qv::test {
namespace {

using nlohmann::json;

// Nearest rank takes, from the values in ascending order, the one at position percent * n / 100,
// rounded up and counted from 1. For the twenty values, 95 percent gives position 19 and so 19;
// for {4, 1}, 50 percent gives position 1 and so 1, with no averaging. An empty list gives 0, and
// the input may come unsorted.
TEST(Percentile, NearestRank) {
  struct Case {
    std::vector<std::int64_t> values;
    unsigned percent;
    std::int64_t expected;
  };
  std::vector<std::int64_t> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  const Case kCases[] = {
      {{}, 50, 0},      {{7}, 50, 7},     {{7}, 95, 7},      {{3, 1, 2}, 50, 2},   {{4, 1}, 50, 1},
      {twenty, 50, 10}, {twenty, 95, 19}, {twenty, 100, 20}, {{9, 9, 1, 9}, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.values) + " p" + std::to_string(c.percent));
    EXPECT_EQ(observe::percentile(c.values, c.percent), c.expected);
  }
}

// One node that ran once per iteration for `durations.size()` iterations.
observe::RunStats stats_of(const std::vector<std::int64_t>& durations, bool failing = false) {
  executor::TraceBuffer buffer(1);
  observe::RunStats stats = observe::make_run_stats(1);
  for (std::int64_t duration : durations) {
    executor::begin_recorded_iteration(buffer);
    // With begin at 1000 below, each run waits 1000 - 100 = 900 ns, whatever its duration.
    buffer.times.dispatch_begin = 100;
    executor::NodeRunRecord& run = buffer.nodes[0];
    // Ties the record to the current iteration; a node whose record is left untouched, as node 2
    // is in the summaries test, ends up with no runs.
    run.iteration = buffer.iteration;
    run.begin = 1000;
    run.end = 1000 + duration;
    run.outcome = failing ? executor::RunOutcome::kFailed : executor::RunOutcome::kOk;
    observe::add_iteration(stats, buffer);
  }
  return stats;
}

// Counts, total and maximum must cover every run, while the number of samples ends at
// kDurationSamples. The total is the sum of 1 to 3000, which is 4501500.
TEST(NodeStats, ExactFiguresAndABoundedSample) {
  std::vector<std::int64_t> durations;
  for (std::int64_t d = 1; d <= 3000; ++d) durations.push_back(d);
  const observe::RunStats stats = stats_of(durations);
  const observe::NodeStats& node = stats.nodes[0];
  EXPECT_EQ(stats.iterations, 3000u);
  EXPECT_EQ(node.runs, 3000u);
  EXPECT_EQ(node.failures, 0u);
  EXPECT_EQ(node.total_ns, 3000 * 3001 / 2);
  EXPECT_EQ(node.max_ns, 3000);
  EXPECT_EQ(node.wait_ns, 3000 * 900);  // ready at dispatch, started 900 ns later
  EXPECT_EQ(node.samples.size(), observe::kDurationSamples);
  // A uniform sample of 1..3000: its median lands near the middle.
  const std::int64_t p50 = observe::percentile(node.samples, 50);
  // The middle of 1..3000 is near 1500; the band of 300 on either side leaves room for chance in
  // which durations were kept.
  EXPECT_GT(p50, 1200);
  EXPECT_LT(p50, 1800);
}

// Node 0 runs for 5 and 10 ns, node 1 for 50 and 100 ns. Node 1's total of 150 puts it ahead of
// node 0's 15. Its mean is 75, and of its two durations the median is position 1, or 50, and the
// 95th percentile position 2, or 100.
TEST(NodeStats, SummariesSlowestFirst) {
  executor::TraceBuffer buffer(3);
  observe::RunStats stats = observe::make_run_stats(3);
  const std::int64_t kDurations[] = {5, 50, 5};  // node 2 never runs
  for (int i = 0; i < 2; ++i) {
    executor::begin_recorded_iteration(buffer);
    for (std::size_t n = 0; n < 2; ++n) {
      executor::NodeRunRecord& run = buffer.nodes[n];
      run.iteration = buffer.iteration;
      run.begin = 0;
      run.end = kDurations[n] * (i + 1);
      run.outcome = executor::RunOutcome::kOk;
    }
    observe::add_iteration(stats, buffer);
  }
  const std::vector<observe::NodeSummary> summaries = observe::summarize(stats);
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].node, 1u);
  EXPECT_EQ(summaries[0].total_ns, 150);
  EXPECT_EQ(summaries[0].mean_ns, 75);
  EXPECT_EQ(summaries[0].p50_ns, 50);
  EXPECT_EQ(summaries[0].p95_ns, 100);
  EXPECT_EQ(summaries[0].max_ns, 100);
  EXPECT_EQ(summaries[1].node, 0u);
  // A node without runs still gets a summary, placed last by its total of 0.
  EXPECT_EQ(summaries[2].node, 2u);
  EXPECT_EQ(summaries[2].runs, 0u);
  EXPECT_EQ(summaries[2].mean_ns, 0);
}

// Repeats the table's number format so that cells can be compared as text: 1234567 ns becomes
// 1.235. The 32 bytes hold any std::int64_t in this form.
std::string milliseconds(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e6);
  return text;
}

// Splits on runs of whitespace, so the table's column padding does not matter; a cell must contain
// no blanks to stay one word.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A final newline adds no empty line, which the line counts below depend on.
std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The run ends on a failure in its fourth iteration: the table still comes,
// and the JSON file, the table and the trace tell the same story.
TEST(NodeStatsRun, TableAndJsonAgreeWithTheTrace) {
  TraceFixture fx;
  const std::string trace_path = fx.file("trace.json");
  const std::string json_path = fx.file("stats.json");
  // Five iterations are requested and team fails in the fourth, so the statistics must cover four.
  ProgramRun run =
      fx.run({{"src", "Work", {{"sleep_ms", "1"}}},
              {"slow", "Work", {{"sleep_ms", "6"}}},
              {"team", "Team", {{"sleep_ms", "3"}, {"fail_at", "4"}}},
              {"sink", "Work", {}}},
             {{"src", "slow"}, {"src", "team"}, {"slow", "sink"}, {"team", "sink", "many", "t"}},
             {"--trace", trace_path, "--stats", "--stats-json", json_path, "--iterations", "5",
              "--max-total-threads", "4"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Execution failed for node team\n");

  const Trace trace = read_trace(trace_path);
  // Each node's figures are rebuilt from the trace events alone, keyed by node id, to give the
  // JSON file a second source to agree with.
  std::map<std::string, std::vector<std::int64_t>> durations;
  std::map<std::string, int> failures;
  std::map<std::string, std::int64_t> waits;
  for (const json& event : trace.runs) {
    const std::string id = event.at("name");
    durations[id].push_back(nanoseconds(event.at("dur")));
    if (event.at("args").at("status") == "failed") ++failures[id];
    waits[id] += nanoseconds(event.at("args").at("wait_us"));
  }

  const json stats = json::parse(read_file(json_path));
  EXPECT_EQ(stats.at("iterations"), 4);
  ASSERT_EQ(stats.at("nodes").size(), 4u);
  std::int64_t previous_total = INT64_MAX;
  for (const json& node : stats.at("nodes")) {
    const std::string id = node.at("id");
    SCOPED_TRACE(id);
    // Indexing creates an empty list for a node with no runs in the trace, which is why the
    // maximum and mean below need their own branch: max_element would return end(), and the mean
    // would divide by 0.
    const std::vector<std::int64_t>& d = durations[id];
    EXPECT_EQ(node.at("step"), id == "team" ? "https://w3id.org/qv/qv#test/trace/Team"
                                            : "https://w3id.org/qv/qv#test/trace/Work");
    EXPECT_EQ(node.at("runs"), d.size());
    EXPECT_EQ(node.at("failures"), failures[id]);
    std::int64_t total = 0;
    for (std::int64_t x : d) total += x;
    // The trace's microseconds carry every nanosecond: agreement is exact.
    EXPECT_EQ(node.at("total_ns"), total);
    EXPECT_EQ(node.at("max_ns"), d.empty() ? 0 : *std::max_element(d.begin(), d.end()));
    EXPECT_EQ(node.at("mean_ns"), d.empty() ? 0 : total / static_cast<std::int64_t>(d.size()));
    // Equality needs every duration to have been kept as a sample, so the iteration count here has
    // to stay well within kDurationSamples.
    EXPECT_EQ(node.at("p50_ns"), observe::percentile(d, 50));
    EXPECT_EQ(node.at("p95_ns"), observe::percentile(d, 95));
    EXPECT_EQ(node.at("wait_ns"), waits[id]);
    EXPECT_LE(node.at("total_ns").get<std::int64_t>(), previous_total);
    previous_total = node.at("total_ns");
  }
  EXPECT_EQ(stats.at("nodes")[0].at("id"), "slow");  // 6 ms a run
  EXPECT_EQ(failures["team"], 1);

  // The table: a title, a header, then the JSON's rows in the same order,
  // with the nanoseconds shown as milliseconds.
  const std::vector<std::string> lines = lines_of(run.out);
  // Title, header and four nodes. A different count must stop the test here, since the loop below
  // indexes up to lines[5].
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0], "Node statistics over 4 iterations, slowest first:");
  EXPECT_EQ(words_of(lines[1]),
            (std::vector<std::string>{"node", "step", "runs", "failures", "total_ms", "mean_ms",
                                      "p50_ms", "p95_ms", "max_ms", "wait_ms"}));
  for (std::size_t row = 0; row < 4; ++row) {
    const json& node = stats.at("nodes")[row];
    SCOPED_TRACE(lines[row + 2]);
    // The table names a step by the last part of its IRI, Team or Work, where the JSON gives the
    // full one.
    EXPECT_EQ(words_of(lines[row + 2]),
              (std::vector<std::string>{
                  node.at("id"), node.at("id") == "team" ? "Team" : "Work",
                  std::to_string(node.at("runs").get<int>()),
                  std::to_string(node.at("failures").get<int>()), milliseconds(node.at("total_ns")),
                  milliseconds(node.at("mean_ns")), milliseconds(node.at("p50_ns")),
                  milliseconds(node.at("p95_ns")), milliseconds(node.at("max_ns")),
                  milliseconds(node.at("wait_ns"))}));
  }
}

TEST(NodeStatsRun, TableAloneOnASuccessfulRun) {
  TraceFixture fx;
  ProgramRun run = fx.run({{"only", "Work", {}}}, {}, {"--stats", "--iterations", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], "Node statistics over 2 iterations, slowest first:");
  const std::vector<std::string> row = words_of(lines[2]);
  // Indexes 0, 2 and 3 below are node, runs and failures, in the header order checked by the test
  // above.
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(row[0], "only");
  EXPECT_EQ(row[2], "2");
  EXPECT_EQ(row[3], "0");
  // Asking for the table alone must not leave a trace file under the name the test above passes to
  // --trace.
  EXPECT_FALSE(std::filesystem::exists(fx.file("trace.json")));
}

}  // namespace
}  // namespace qv::test
