// Writing processes killed at random moments, many times over: whatever a
// kill interrupts (a write, a merge, the removal of merged inputs), after the
// next call every call that returned success has its rows exactly once, and
// no call has them twice. DuckDB counts the rows too.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "support/test_support.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/tessary_support.h"

namespace qv::test {
namespace {

// At least this many kills, and on until enough calls returned for merges of
// the first tiers to have been cut short too (past the first merge into tier
// 2); slow machines (sanitizers, Wine) need more rounds for that.
constexpr int kMinRounds = 40;
constexpr std::size_t kMinCalls = tessary::kFanIn * tessary::kFanIn * 3 / 2;
constexpr int kMaxRounds = 400;

std::set<long long> logged_calls(const std::string& log) {
  std::set<long long> calls;
  if (!std::filesystem::exists(log)) return calls;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) calls.insert(std::stoll(line));
  }
  return calls;
}

TEST(KillTest, WritersKilledAtRandomMomentsLoseAndDoubleNoRow) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  const std::string log = dir.file("calls.log");
  std::mt19937 random(19);
  int killed = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    if (round >= kMinRounds && logged_calls(log).size() >= kMinCalls) break;
    const auto timeout = std::chrono::milliseconds(20 + random() % 400);
    auto run = run_process_retrying_start(
        {QV_TESSARY_WRITER_EXE, ws, "line-1", "--calls", "0", "--first-call",
         std::to_string(round * 1000000LL), "--log", log},
        {}, timeout);
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->timed_out) << "the writer ended by itself: " << run->err;
    ++killed;
  }
  // The next call finishes what the last kill interrupted.
  ProgramRun last =
      run_writer({ws, "line-1", "--calls", "1", "--first-call", "999000000", "--log", log});
  ASSERT_EQ(last.exit_code, 0) << last.err;

  const std::set<long long> succeeded = logged_calls(log);
  const CallCensus census = call_census(ws);
  ASSERT_GE(succeeded.size(), kMinCalls) << "too few calls to merge";
  int unlogged = 0;
  for (const auto& [call, count] : census.calls) {
    EXPECT_EQ(count, 1) << "call " << call << " stored " << count << " times";
    if (!succeeded.contains(call)) ++unlogged;
  }
  for (long long call : succeeded) EXPECT_TRUE(census.calls.contains(call)) << "call " << call;
  // A kill between a call's success and its log line leaves it unlogged.
  EXPECT_LE(unlogged, killed);
  EXPECT_EQ(census.rows, 6 * census.calls.size());
  for (const std::string& name : leftovers(ws)) {
    EXPECT_TRUE(name.starts_with(".part-")) << name << " left behind";
  }

  if (!duckdb_unavailable_reason().empty()) return;  // the store's own reader counted above
  const CallCensus counted = duckdb_call_census(ws);
  EXPECT_EQ(counted.calls, census.calls);
  EXPECT_EQ(counted.rows, census.rows);
}

}  // namespace
}  // namespace qv::test
