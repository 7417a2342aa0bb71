// Several sink nodes may write at the same time from different threads.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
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
  EXPECT_EQ(files_under(dir.path()).size(), paths.size()) << "no temporary files left";

  QueryResult rows = duckdb_query(
      "SELECT count(*)::VARCHAR AS n, count(DISTINCT filename)::VARCHAR AS files, "
      "sum(value) FILTER (WHERE name = 'call')::VARCHAR AS calls FROM read_parquet(" +
      sql_text(dir.file("**/*.parquet")) + ", filename = true)");
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(rows.rows, nlohmann::json::parse(R"([{"n": "160", "files": "80", "calls": "360.0"}])"));
}

}  // namespace
}  // namespace qv::test
