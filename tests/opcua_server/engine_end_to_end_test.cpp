// The whole path as a plant pipeline runs it: the engine's OPC UA reader reads
// the demo server through qv-opcua-server, the tessary sink stores the values
// as Parquet, and DuckDB, which shares no code with the writer, reads them back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "opcua_server/opcua_support.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

const std::string kCatalog = std::string(QV_TEST_SOURCE_DIR) + "/driver/data/builtins.jsonld";
const std::string kQuery = std::string(QV_TEST_SOURCE_DIR) + "/duckdb/query.mjs";

std::string pipeline(const std::string& endpoint, const std::string& workspace) {
  return opcua::reader_to_store_pipeline(endpoint,
                                         {{"temperature", "ns=1;s=Temperature"},
                                          {"pressure", "ns=1;s=Pressure"},
                                          {"missing", "ns=1;s=NoSuchVariable"}},
                                         "plant", workspace);
}

TEST(EngineWithOpcua, StoresWhatTheDemoServerServes) {
  QV_SKIP_WITHOUT_NODE();
  opcua::DemoServer server;
  opcua::OwnerHome home;
  ScratchDir dir;
  const std::string workspace = dir.file("store");
  const std::string path = dir.write("plant.jsonld", pipeline(server.endpoint(), workspace));
  // The engine finds qv-opcua-server beside itself; a generous timeout covers
  // the owner's first start on a busy machine.
  ProgramRun run = run_engine({"--pipeline", path, "--steps", kCatalog, "--iterations", "3"},
                              {{"XDG_RUNTIME_DIR", home.runtime_dir().string()},
                               {"QV_OPCUA_READER_TIMEOUT_SECONDS", "20"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");

  ProgramRun query = run_program(
      "node",
      {kQuery,
       "SELECT name, count(*)::INTEGER AS n, min(value) AS low, any_value(status) AS status "
       "FROM read_parquet('" +
           workspace +
           "/plant/**/*.parquet', hive_partitioning = true) "
           "GROUP BY name ORDER BY name"});
  ASSERT_EQ(query.exit_code, 0) << query.err;
  nlohmann::json rows = nlohmann::json::parse(query.out);
  ASSERT_EQ(rows.size(), 3u) << query.out;
  EXPECT_EQ(rows[0]["name"], "missing");
  EXPECT_EQ(rows[0]["status"], "BadNodeIdUnknown");
  EXPECT_EQ(rows[1]["name"], "pressure");
  EXPECT_EQ(rows[2]["name"], "temperature");
  for (const auto& row : rows) EXPECT_EQ(row["n"], 3) << row;  // one row per iteration
  EXPECT_EQ(rows[2]["status"], "Good");
  EXPECT_TRUE(rows[2]["low"].is_number()) << rows[2];
}

}  // namespace
}  // namespace qv::test
