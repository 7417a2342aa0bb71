// The OPC UA sessions the worker keeps: one per endpoint text, closed when
// unused for a while, capped in number, and never so many that a server with
// few sessions to give runs out because of the worker's idle ones.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "opcua_server/opcua_support.h"
#include "platform/process.h"

namespace qv::test::opcua {
namespace {

// The server's own count of its sessions, this read's included.
const std::string kSessionCountNode = R"({"n":"i=2277"})";

int session_count(const ProgramRun& run) {
  return nlohmann::json::parse(run.out)["n"]["value"].get<int>();
}

// The same server under another endpoint text: another session each.
std::string spelling(const DemoServer& server, int i) {
  return server.endpoint() + "/spelling-" + std::to_string(i);
}

TEST(OwnerSessions, ManyEndpointSpellingsDoNotExhaustTheServer) {
  QV_SKIP_WITHOUT_NODE();
  DemoServer server({"--max-sessions", "3"});
  OwnerHome home;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ProgramRun run = home.read(spelling(server, i), kSessionCountNode, {"--timeout", "10"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_LE(session_count(run), 3);
  }
  EXPECT_NE(home.log().find("has no session to spare"), std::string::npos) << home.log();
}

TEST(OwnerSessions, SpellingsOfOneEndpointShareItsSession) {
  QV_SKIP_WITHOUT_NODE();
  // One session is all the server gives: every spelling must reuse it.
  DemoServer server({"--max-sessions", "1"});
  OwnerHome home;
  const std::string endpoint = server.endpoint();
  std::vector<std::string> spellings{endpoint, endpoint + "#plant", endpoint + "?",
                                     endpoint + "?line=2#plant"};
  for (int i = 1; i <= 10; ++i) spellings.push_back(endpoint + "?x=" + std::to_string(i));
  for (const std::string& text : spellings) {
    SCOPED_TRACE(text);
    ProgramRun run = home.read(text, kSessionCountNode, {"--timeout", "10"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(session_count(run), 1);
  }
  EXPECT_EQ(home.log().find("has no session to spare"), std::string::npos) << home.log();
}

TEST(OwnerSessions, NumberOfSessionsIsCappedOldestIdleFirst) {
  QV_SKIP_WITHOUT_NODE();
  DemoServer server;
  OwnerHome home;
  const std::vector<platform::EnvChange> cap{{"QV_OPCUA_MAX_SESSIONS", "2"}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ProgramRun run = home.read(spelling(server, i), kSessionCountNode, {"--timeout", "10"}, cap);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(session_count(run), std::min(i + 1, 2));
  }
  // Each new session closed the one used longest ago.
  std::string log = home.log();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(log.find("session to " + spelling(server, i) + " closed: at most 2 sessions"),
              std::string::npos)
        << log;
  }
}

TEST(OwnerSessions, UnusedSessionsAreClosed) {
  QV_SKIP_WITHOUT_NODE();
  DemoServer server;
  OwnerHome home;
  const std::vector<platform::EnvChange> idle{{"QV_OPCUA_SESSION_IDLE_SECONDS", "1"}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(
        home.read(spelling(server, i), kSessionCountNode, {"--timeout", "10"}, idle).exit_code, 0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto closed = [&] {
    std::string log = home.log();
    return log.find("session to " + spelling(server, 0) + " closed: unused") != std::string::npos &&
           log.find("session to " + spelling(server, 1) + " closed: unused") != std::string::npos;
  };
  while (!closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(closed()) << home.log();
  ProgramRun run = home.read(spelling(server, 2), kSessionCountNode, {"--timeout", "10"}, idle);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(session_count(run), 1);
}

// A stopped server keeps its connections open and answers nothing: the
// watchdog drops its session after three keep-alive intervals without a
// response, a read meanwhile says why, and reads go on once it resumes.
TEST(OwnerSessions, StalledServerIsDroppedAndReopenedWhenItResumes) {
  QV_SKIP_WITHOUT_NODE();
  DemoServer server;
  OwnerHome home;
  const std::vector<platform::EnvChange> fast{{"QV_OPCUA_KEEPALIVE_SECONDS", "1"}};
  ASSERT_EQ(home.read(server.endpoint(), kSessionCountNode, {"--timeout", "10"}, fast).exit_code,
            0);
  pause_process(server.pid());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto stalled = [&] {
    return home.log().find("stalled: the server stopped answering") != std::string::npos;
  };
  while (!stalled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ProgramRun during = home.read(server.endpoint(), kSessionCountNode, {"--timeout", "2"}, fast);
  resume_process(server.pid());
  ASSERT_TRUE(stalled()) << home.log();
  EXPECT_EQ(during.exit_code, 1);
  EXPECT_NE(last_line(during.err).find("the server stopped answering: no response on its session"),
            std::string::npos)
      << during.err;
  ProgramRun after = home.read(server.endpoint(), kSessionCountNode, {"--timeout", "10"}, fast);
  ASSERT_EQ(after.exit_code, 0) << after.err;
}

}  // namespace
}  // namespace qv::test::opcua
