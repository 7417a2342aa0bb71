// Several sink nodes may write at the same time from different threads,
// several engines into one workspace, and qv-tessary may merge meanwhile:
// nothing conflicts, and every call's rows are there exactly once.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tessary_native/compaction.h"
#include "tessary_native/tessary_support.h"

namespace qv::test {
namespace {

TEST(StoreConcurrency, ParallelWritersGetDistinctReadableFiles) {
  QV_SKIP_WITHOUT_DUCKDB();
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 10;
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  std::vector<std::vector<StoreCall>> calls(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads share one pipeline, so they race for names in one directory.
      const std::string id = t % 2 == 0 ? "shared" : "line-" + std::to_string(t);
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string data =
            R"({"thread": )" + std::to_string(t) + R"(, "call": )" + std::to_string(i) + "}";
        calls[t].push_back(call_store({ws, id}, data));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> paths;
  for (const auto& per_thread : calls) {
    for (const StoreCall& call : per_thread) {
      EXPECT_EQ(call.rc, 1) << call.error;
      paths.insert(call.written_path);
    }
  }
  EXPECT_EQ(paths.size(), std::size_t(kThreads * kCallsPerThread));
  EXPECT_TRUE(leftovers(dir.path()).empty()) << "no temporary files left";
  // Calls merge as they go wherever a tier fills: far fewer files than calls.
  EXPECT_LT(parquet_files_under(dir.path()).size(), paths.size());

  QueryResult rows = duckdb_query(
      "SELECT count(*)::VARCHAR AS n, "
      "sum(value) FILTER (WHERE name = 'call')::VARCHAR AS calls FROM read_parquet(" +
      sql_text(dir.file("**/*.parquet")) + ")");
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(rows.rows, nlohmann::json::parse(R"([{"n": "160", "calls": "360.0"}])"));
}

// Threads of one engine, two engine processes and a compaction all at work on
// one partition at once.
TEST(StoreConcurrency, WritersInThreadsAndProcessesAndACompactionMeetWithoutConflict) {
  constexpr int kThreads = 4;
  constexpr long long kCalls = 30;
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  const std::filesystem::path partition = day_partition(ws);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads + 3, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (long long i = 0; i < kCalls; ++i) {
        if (write_call(ws, t * 1000 + i).rc != 1) ++failures[t];
      }
    });
  }
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      ProgramRun run =
          run_writer({ws, "line-1", "--calls", std::to_string(kCalls), "--first-call",
                      std::to_string(10000 + p * 1000), "--start", std::to_string(kDayStart)});
      if (run.exit_code != 0) ++failures[kThreads + p];
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      std::error_code missing;
      if (!std::filesystem::exists(partition, missing)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      auto report = tessary::compact_partition(
          partition.string(), {tessary::MergeMode::kEverything, std::chrono::seconds(30)});
      if (!report || report->lock_busy) {
        ++failures[kThreads + 2];
        ADD_FAILURE() << (report ? "lock busy" : report.error());
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], 0) << "worker " << i;

  auto report =
      tessary::compact_partition(partition.string(), {tessary::MergeMode::kEverything, {}});
  ASSERT_TRUE(report.has_value()) << report.error();
  // One file, or a few when an earlier compaction's file has more than ten
  // times the rows of all later ones: 180 calls leave at most three.
  EXPECT_LE(parquet_files_under(partition).size(), 3u);
  EXPECT_TRUE(leftovers(partition).empty());
  const CallCensus census = call_census(partition);
  EXPECT_EQ(census.calls.size(), std::size_t((kThreads + 2) * kCalls));
  for (const auto& [call, count] : census.calls) EXPECT_EQ(count, 1) << "call " << call;
  EXPECT_EQ(census.rows, 6 * census.calls.size());
}

// Engines started together count their sequences alike and may share run
// times; here every call of every process has the very same run time, so
// every name one writer tries, temporary or final, the others try too.
TEST(StoreConcurrency, ProcessesStartedTogetherNeverFailOverATakenName) {
  constexpr int kProcesses = 8;
  constexpr long long kCalls = 150;
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  std::vector<ProgramRun> runs(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([&, p] {
      runs[p] = run_writer({ws, "line-1", "--calls", std::to_string(kCalls), "--first-call",
                            std::to_string(p * 1000), "--start", std::to_string(kDayStart),
                            "--same-time"});
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(runs[p].exit_code, 0) << "process " << p << ": " << runs[p].err;
    EXPECT_EQ(runs[p].err, "");
  }
  const std::filesystem::path partition = day_partition(ws);
  const CallCensus census = call_census(partition);
  EXPECT_EQ(census.calls.size(), std::size_t(kProcesses * kCalls));
  for (const auto& [call, count] : census.calls) EXPECT_EQ(count, 1) << "call " << call;
  EXPECT_EQ(census.rows, 6 * census.calls.size());
  for (const std::string& name : leftovers(partition)) {
    // Only a merge left to the next call may wait; no writer's temporary file.
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

}  // namespace
}  // namespace qv::test
