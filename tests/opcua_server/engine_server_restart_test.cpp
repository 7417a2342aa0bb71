// An acquisition loop as an operator runs it for months: the OPC UA server
// goes away and comes back on the same port while the engine reads it every
// 0.2 s. With "--on-iteration-failure continue" the run goes on, reports each
// failed iteration, and the store holds every successful iteration's rows
// exactly once, as DuckDB reads them back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "opcua_server/opcua_support.h"
#include "support/test_support.h"
#include "support/text_patterns.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

const std::string kCatalog = std::string(QV_TEST_SOURCE_DIR) + "/driver/data/builtins.jsonld";
const std::string kQuery = std::string(QV_TEST_SOURCE_DIR) + "/duckdb/query.mjs";
constexpr int kIterations = 50;
constexpr int kRowsPerIteration = 2;

std::string read_and_store(const std::string& endpoint, const std::string& workspace) {
  return opcua::reader_to_store_pipeline(
      endpoint, {{"temperature", "ns=1;s=Temperature"}, {"counter", "ns=1;s=Counter"}},
      "acquisition", workspace);
}

bool any_parquet_under(const std::filesystem::path& root) {
  std::error_code error;
  if (!std::filesystem::exists(root, error)) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error))
    if (entry.path().extension() == ".parquet") return true;
  return false;
}

TEST(EngineWithOpcua, AcquisitionGoesOnAcrossAServerRestart) {
  QV_SKIP_WITHOUT_NODE();
  std::optional<opcua::DemoServer> server(std::in_place);
  const std::string endpoint = server->endpoint();
  const auto port_match =
      search_first(endpoint, ":([0-9]+)(/|$)");  // opc.tcp://127.0.0.1:PORT/path
  ASSERT_TRUE(port_match) << endpoint;
  const std::string port = (*port_match)[1];
  opcua::OwnerHome home;
  ScratchDir dir;
  const std::string workspace = dir.file("store");
  const std::string path = dir.write("acquisition.jsonld", read_and_store(endpoint, workspace));

  // Once the engine stores, the server goes away for a while and comes back.
  std::string restart_failure;
  std::thread outage([&] {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!any_parquet_under(workspace) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    server.reset();
    std::this_thread::sleep_for(2s);
    try {
      server.emplace(std::vector<std::string>{"--port", port});
    } catch (const std::exception& e) {
      restart_failure = e.what();
    }
  });
  ProgramRun run = run_engine(
      {"--pipeline", path, "--steps", kCatalog, "--iterations", std::to_string(kIterations),
       "--interval", "0.2", "--on-iteration-failure", "continue"},
      {{"XDG_RUNTIME_DIR", home.runtime_dir().string()},
       {"QV_OPCUA_READER_TIMEOUT_SECONDS", "20"}});
  outage.join();
  ASSERT_EQ(restart_failure, "");

  // Each failed iteration has its line, and the count closes the run.
  const std::string failed_line = "iteration ([0-9]+)/" + std::to_string(kIterations) +
                                  " failed: Execution failed for node read\n";
  std::set<int> failed;
  for (const std::vector<std::string>& line : search_every(run.err, failed_line))
    failed.insert(std::stoi(line[1]));
  ASSERT_FALSE(failed.empty()) << "the outage went unnoticed:\n" << run.err;
  EXPECT_EQ(run.exit_code, 1);
  const std::string count_line =
      std::to_string(failed.size()) + " of " + std::to_string(kIterations) + " iterations failed\n";
  EXPECT_TRUE(run.err.ends_with(count_line)) << run.err;
  EXPECT_LT(*failed.rbegin(), kIterations) << "reading never came back:\n" << run.err;

  const int stored = kIterations - static_cast<int>(failed.size());
  ProgramRun query = run_program(
      "node", {kQuery,
               "SELECT count(*)::INTEGER AS n, count(DISTINCT run_time)::INTEGER AS runs "
               "FROM read_parquet('" +
                   workspace + "/acquisition/**/*.parquet')"});
  ASSERT_EQ(query.exit_code, 0) << query.err;
  nlohmann::json rows = nlohmann::json::parse(query.out);
  ASSERT_EQ(rows.size(), 1u) << query.out;
  EXPECT_EQ(rows[0]["runs"], stored) << query.out;
  EXPECT_EQ(rows[0]["n"], stored * kRowsPerIteration) << query.out;
}

}  // namespace
}  // namespace qv::test
