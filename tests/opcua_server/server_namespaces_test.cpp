// What the worker learns from each server it opens a session to: its
// namespace array, so nsu= NodeIds survive a restart with the namespaces in
// another order, and its operation limits, so large reads are split to fit.
// node-opcua's own server (namespace_server.mjs) plays the plant's server.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "opcua_server/opcua_support.h"

namespace qv::test::opcua {
namespace {

using namespace std::chrono_literals;

// The first successful read within 60 s: right after a restart the worker may
// first meet its broken session, as a pipeline's reader does between its retries.
ProgramRun read_when_back(const OwnerHome& home, const std::string& endpoint,
                          const std::string& nodes) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    ProgramRun run = home.read(endpoint, nodes, {"--timeout", "10"});
    if (run.exit_code == 0 || std::chrono::steady_clock::now() > deadline) return run;
    std::this_thread::sleep_for(250ms);
  }
}

TEST(ServerNamespaces, NsuNodeIdsReadTheSameVariablesAfterARestartInAnotherOrder) {
  QV_SKIP_WITHOUT_NODE();
  OwnerHome home;
  std::optional<NamespaceServer> server(std::in_place, "alpha,beta", 0);
  const std::string endpoint = server->endpoint();
  const int port = server->port();
  // ns=2 is whichever namespace the server registered first.
  const std::string nodes = nlohmann::json{{"alpha", "nsu=urn:qv-test:alpha;s=Name"},
                                           {"beta", "nsu=urn:qv-test:beta;s=Name"},
                                           {"by_index", "ns=2;s=Name"},
                                           {"absent", "nsu=urn:qv-test:gamma;s=Name"}}
                                .dump();
  struct Expected {
    const char* order;
    const char* by_index;
  };
  for (const Expected& e : {Expected{"alpha,beta", "alpha"}, Expected{"beta,alpha", "beta"}}) {
    SCOPED_TRACE(e.order);
    if (std::string(e.order) != "alpha,beta") {
      server.reset();
      server.emplace(e.order, port);
    }
    ProgramRun run = read_when_back(home, endpoint, nodes);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto values = nlohmann::json::parse(run.out);
    EXPECT_EQ(values["alpha"]["value"], "alpha");
    EXPECT_EQ(values["beta"]["value"], "beta");
    EXPECT_EQ(values["by_index"]["value"], e.by_index);
    EXPECT_EQ(values["absent"]["statusCode"], "BadNodeIdUnknown");
  }
}

TEST(ServerNamespaces, ReadOfMoreNodesThanTheServerTakesPerCallIsSplit) {
  QV_SKIP_WITHOUT_NODE();
  constexpr int kNodes = 5000;
  NamespaceServer server("alpha", 0,
                         {"--variables", std::to_string(kNodes), "--max-nodes-per-read", "100"});
  OwnerHome home;
  nlohmann::ordered_json nodes;
  for (int i = 0; i < kNodes; ++i) nodes["v" + std::to_string(i)] = "ns=2;s=V" + std::to_string(i);
  ProgramRun run = home.read(server.endpoint(), nodes.dump(), {"--timeout", "60"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto values = nlohmann::ordered_json::parse(run.out);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kNodes));
  int i = 0;
  for (const auto& [name, entry] : values.items()) {
    ASSERT_EQ(name, "v" + std::to_string(i));
    ASSERT_EQ(entry["statusCode"], "Good") << name;
    ASSERT_EQ(entry["value"], i) << name;
    ++i;
  }
}

}  // namespace
}  // namespace qv::test::opcua
