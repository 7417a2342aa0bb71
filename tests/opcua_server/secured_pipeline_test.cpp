// A pipeline reading a server that accepts only signed and encrypted sessions
// of a known user: the security choice comes from the reader's nodes object or
// from the program's variables in the engine's environment, the password from
// a file or a variable, never from the pipeline document, and it is never logged.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "opcua_server/opcua_support.h"
#include "platform/env.h"
#include "support/test_support.h"

namespace qv::test::opcua {
namespace {

const std::string kCatalog = std::string(QV_TEST_SOURCE_DIR) + "/driver/data/builtins.jsonld";
const std::string kQuery = std::string(QV_TEST_SOURCE_DIR) + "/duckdb/query.mjs";
const char* const kPassword = "pl4nt-s3cret";

struct SecuredCase {
  const char* name;
  bool options_in_nodes;  // else from QV_OPCUA_* variables
  bool right_password;
};

TEST(SecuredPipeline, ReadsASignAndEncryptServerAsItsUser) {
  QV_SKIP_WITHOUT_NODE();
  platform::set_env("QV_OPCUA_DEMO_PASSWORD", kPassword);
  // Only a signed and encrypted session may read: the demo accepts None too,
  // so the test checks the session the worker opened.
  DemoServer server({"--user", "operator"});
  platform::set_env("QV_OPCUA_DEMO_PASSWORD", std::nullopt);
  ScratchDir dir;
  const std::string right = dir.write("right", std::string(kPassword) + "\n");
  const std::string wrong = dir.write("wrong", "not-it\n");
  const SecuredCase cases[] = {
      {"nodes object", true, true},
      {"variables", false, true},
      {"nodes object, wrong password", true, false},
  };
  for (const SecuredCase& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerHome home;
    const std::string workspace = dir.file(std::string("store-") + (c.right_password ? "r" : "w") +
                                           (c.options_in_nodes ? "n" : "v"));
    nlohmann::json nodes = {{"status", "ns=1;s=Status"}};
    std::vector<platform::EnvChange> env{{"XDG_RUNTIME_DIR", home.runtime_dir().string()},
                                         {"QV_OPCUA_READER_TIMEOUT_SECONDS", "20"}};
    const std::string& password_file = c.right_password ? right : wrong;
    if (c.options_in_nodes) {
      nodes["~security"] = {{"securityMode", "SignAndEncrypt"},
                            {"securityPolicy", "Basic256Sha256"},
                            {"user", "operator"},
                            {"passwordFile", password_file}};
    } else {
      env.push_back({"QV_OPCUA_SECURITY_MODE", "SignAndEncrypt"});
      env.push_back({"QV_OPCUA_USER", "operator"});
      env.push_back({"QV_OPCUA_PASSWORD", kPassword});
    }
    const std::string document =
        reader_object_to_store_pipeline(server.endpoint(), nodes, "secured", workspace);
    EXPECT_EQ(document.find(kPassword), std::string::npos);
    const std::string path = dir.write("secured.jsonld", document);
    ProgramRun run =
        run_engine({"--pipeline", path, "--steps", kCatalog, "--iterations", "2"}, env);
    const std::string log = home.log();
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(run.err.find(kPassword), std::string::npos);
    if (!c.right_password) {
      EXPECT_NE(run.exit_code, 0);
      EXPECT_NE(run.err.find("OPC UA owner surface failed: qv-opcua-server: "), std::string::npos)
          << run.err;
      continue;
    }
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(log.find("session to " + server.endpoint() + " opened (SignAndEncrypt)"),
              std::string::npos)
        << log;
    ProgramRun query =
        run_program("node", {kQuery,
                             "SELECT count(*)::INTEGER AS n, any_value(value_text) AS v, "
                             "any_value(status) AS s FROM read_parquet('" +
                                 workspace + "/secured/**/*.parquet')"});
    ASSERT_EQ(query.exit_code, 0) << query.err;
    auto rows = nlohmann::json::parse(query.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["n"], 2);
    EXPECT_EQ(rows[0]["v"], "running");
    EXPECT_EQ(rows[0]["s"], "Good");
  }
}

}  // namespace
}  // namespace qv::test::opcua
