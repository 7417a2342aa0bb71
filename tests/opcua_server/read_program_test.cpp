// qv-opcua-server read as the engine and users run it, against the demo server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "opcua_server/opcua_support.h"
#include "platform/env.h"
#include "support/text_patterns.h"

namespace qv::test::opcua {
namespace {

// The fraction of a second is optional, but the closing Z is not, so a local time or a numeric
// offset fails.
const char* const kIsoUtc = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$)";

// GoogleTest constructs a new fixture object for each test, so every test here gets its own home_,
// while server_ is inherited from the base class.
class ReadProgram : public DemoServerSuite {
 protected:
  const std::string& endpoint() const { return server_->endpoint(); }

  OwnerHome home_;
};

struct MemberCase {
  const char* name;
  const char* node_id;
  const char* data_type;
  nlohmann::json::value_t value_type;
  const char* status;
};

// The rows serve twice, first as the nodes to request and then as the expected answer in the same
// order. The last two rows fail by themselves: the program still exits with 0 and reports the
// failure in that member's status.
const MemberCase kMembers[] = {
    {"temperature", "ns=1;s=Temperature", "Double", nlohmann::json::value_t::number_float, "Good"},
    {"pressure", "ns=1;s=Pressure", "Double", nlohmann::json::value_t::number_float, "Good"},
    {"counter", "ns=1;s=Counter", "Int32", nlohmann::json::value_t::number_unsigned, "Good"},
    {"status", "ns=1;s=Status", "String", nlohmann::json::value_t::string, "Good"},
    {"samples", "ns=1;s=Samples", "Double", nlohmann::json::value_t::array, "Good"},
    {"now", "i=2258", "DateTime", nlohmann::json::value_t::string, "Good"},
    {"missing", "ns=1;s=NoSuchVariable", "Null", nlohmann::json::value_t::null, "BadNodeIdUnknown"},
    {"malformed", "not a node id", "Null", nlohmann::json::value_t::null, "BadNodeIdInvalid"},
};

TEST_F(ReadProgram, PrintsOneLineWithEveryMemberTypedAndStatused) {
  // It has to be ordered_json: plain json would sort the names and the order check on member.key()
  // would no longer test the caller's order.
  nlohmann::ordered_json nodes;
  for (const MemberCase& m : kMembers) nodes[m.name] = m.node_id;
  ProgramRun run = home_.read(endpoint(), nodes.dump(), {"--timeout", "5"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "not one line: " << run.out;
  auto result = nlohmann::ordered_json::parse(run.out);
  // Fatal on purpose, because the loop advances the iterator once per row and would run past the
  // end of a shorter result.
  ASSERT_EQ(result.size(), std::size(kMembers));
  auto member = result.begin();
  for (const MemberCase& m : kMembers) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(member.key(), m.name);  // the caller's order
    const auto& entry = member.value();
    EXPECT_EQ(entry["dataType"], m.data_type);
    EXPECT_EQ(entry["statusCode"], m.status);
    // Whole doubles may print as integers; only the kind matters for non-floats.
    if (m.value_type == nlohmann::json::value_t::number_float) {
      EXPECT_TRUE(entry["value"].is_number());
    } else if (m.value_type == nlohmann::json::value_t::number_unsigned) {
      // is_number_integer accepts signed and unsigned alike, so the check does not depend on which
      // of the two the parser chose.
      EXPECT_TRUE(entry["value"].is_number_integer());
    } else {
      EXPECT_EQ(entry["value"].type(), m.value_type);
    }
    // A member that is Good carries both stamps; a failed one still has both keys, set to null.
    for (const char* stamp : {"sourceTimestamp", "serverTimestamp"}) {
      if (std::string(m.status) == "Good") {
        ASSERT_TRUE(entry[stamp].is_string()) << stamp;
        EXPECT_TRUE(match_whole(entry[stamp].get<std::string>(), kIsoUtc));
      } else {
        EXPECT_TRUE(entry[stamp].is_null()) << stamp;
      }
    }
    ++member;
  }
  EXPECT_EQ(result["status"]["value"], "running");
  EXPECT_EQ(result["samples"]["value"], nlohmann::json::parse("[1.5,2.5,3.5,4.5,5.5]"));
}

TEST_F(ReadProgram, WithoutCompactPrintsTheSameObjectPretty) {
  ProgramRun run = home_.run(
      {"read", "--endpoint", endpoint(), "--nodes", R"({"s":"ns=1;s=Status"})", "--timeout", "5"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Indented, the outer braces, the member's braces and its fields take more than three lines,
  // whereas the compact form has a single line break.
  EXPECT_GT(std::count(run.out.begin(), run.out.end(), '\n'), 3);
  EXPECT_EQ(nlohmann::json::parse(run.out)["s"]["value"], "running");
}

TEST_F(ReadProgram, SignedAndEncryptedSessionReads) {
  // Only the mode is given, so this also relies on the program choosing a security policy by
  // itself.
  ProgramRun run = home_.read(endpoint(), R"({"s":"ns=1;s=Status"})",
                              {"--timeout", "10", "--security-mode", "SignAndEncrypt"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["s"]["statusCode"], "Good");
}

TEST_F(ReadProgram, UnreachableEndpointFailsWithTheReasonLast) {
  // Port 1 on loopback: nothing listens there.
  ProgramRun run =
      home_.read("opc.tcp://127.0.0.1:1/none", R"({"t":"ns=1;s=Temperature"})", {"--timeout", "2"});
  // Exit code 1 means a well-formed read that failed; wrong invocations exit with 2, as the usage
  // tests below check.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  std::string reason = last_line(run.err);
  EXPECT_TRUE(reason.starts_with("qv-opcua-server: ")) << reason;
  EXPECT_NE(reason.find("opc.tcp://127.0.0.1:1/none"), std::string::npos) << reason;
  // The owner stays usable for the good endpoint afterwards.
  EXPECT_EQ(home_.read(endpoint(), R"({"s":"ns=1;s=Status"})", {"--timeout", "5"}).exit_code, 0);
}

TEST_F(ReadProgram, SilentServerFailsWhenTheTimeoutRunsOut) {
  // Warm the owner first so that only the read itself is waited for.
  ASSERT_EQ(home_.read(endpoint(), R"({"s":"ns=1;s=Status"})", {"--timeout", "5"}).exit_code, 0);
  SilentListener silent;
  // The port accepts no conversation but is not refused either, so the read can end only through
  // its timeout, and the reason repeats the given 1 s.
  std::string silent_endpoint = "opc.tcp://127.0.0.1:" + std::to_string(silent.port());
  auto start = std::chrono::steady_clock::now();
  ProgramRun run = home_.read(silent_endpoint, R"({"t":"ns=1;s=Temperature"})", {"--timeout", "1"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(last_line(run.err),
            "qv-opcua-server: cannot connect to " + silent_endpoint + " within 1 s");
  // Bounded, not a speed check: a hang would run into the 30 s start allowance.
  EXPECT_LT(elapsed, std::chrono::seconds(15));
}

TEST_F(ReadProgram, DemoServerListensOnLoopbackOnly) {
  QV_SKIP_ON_WINDOWS("reads the kernel's table of sockets");
  std::string rest = endpoint().substr(endpoint().rfind(':') + 1);
  char port[8];
  std::snprintf(port, sizeof(port), "%04X", std::stoi(rest.substr(0, rest.find('/'))));
  // Each listening socket of that port: its local address, in the table's hexadecimal.
  std::vector<std::string> addresses;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is a listening socket in Linux's table. Without that test, established
      // connections of the same port would be collected too. The local field looks like
      // 0100007F:12E8, so the part before the colon is the address.
      if (state == "0A" && local.ends_with(std::string(":") + port)) {
        addresses.push_back(local.substr(0, local.find(':')));
      }
    }
  }
  EXPECT_EQ(addresses, std::vector<std::string>{"0100007F"});  // 127.0.0.1
}

TEST_F(ReadProgram, MissingNodeProgramIsNamedInTheReason) {
  ProgramRun run = home_.read(endpoint(), R"({"s":"ns=1;s=Status"})", {"--timeout", "2"},
                              {{"QV_OPCUA_NODE", "/nonexistent/node"}});
  EXPECT_EQ(run.exit_code, 1);
  // The reason must name the variable, since that is what the user has to change.
  EXPECT_NE(last_line(run.err).find("QV_OPCUA_NODE"), std::string::npos) << run.err;
}

TEST(ReadProgramUsers, PasswordFromEnvironmentOrFileNeverLogged) {
  QV_SKIP_WITHOUT_NODE();
  ScratchDir secrets;
  // The variable is set only while the demo server starts and removed right after. Otherwise the
  // reading programs would inherit it from this process, and their password could no longer be
  // traced to the source each run is given.
  platform::set_env("QV_OPCUA_DEMO_PASSWORD", "s3cret-demo");
  DemoServer server({"--user", "operator"});
  platform::set_env("QV_OPCUA_DEMO_PASSWORD", std::nullopt);
  OwnerHome home;
  const std::string nodes = R"({"s":"ns=1;s=Status"})";

  ProgramRun good = home.read(server.endpoint(), nodes, {"--timeout", "5", "--user", "operator"},
                              {{"QV_OPCUA_PASSWORD", "s3cret-demo"}});
  ASSERT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(nlohmann::json::parse(good.out)["s"]["statusCode"], "Good");

  // The wrong password has a text of its own, so the searches below can tell whether either of the
  // two was written out.
  std::string file = secrets.write("password", "wrong-one\n");
  ProgramRun bad = home.read(server.endpoint(), nodes,
                             {"--timeout", "5", "--user", "operator", "--password-file", file});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(last_line(bad.err).starts_with("qv-opcua-server: ")) << bad.err;

  // nullopt removes the variable for this run. A user without any password is a wrong invocation,
  // exit code 2, while the wrong password above was a failed read, exit code 1.
  ProgramRun none = home.read(server.endpoint(), nodes, {"--user", "operator"},
                              {{"QV_OPCUA_PASSWORD", std::nullopt}});
  EXPECT_EQ(none.exit_code, 2);

  // Read after all three runs, so one search covers what each of them left in the log.
  std::string log = read_file(home.private_dir() + "/owner.log");
  EXPECT_EQ(log.find("s3cret-demo"), std::string::npos);
  EXPECT_EQ(log.find("wrong-one"), std::string::npos);
  for (const ProgramRun* run : {&good, &bad, &none}) {
    EXPECT_EQ(run->err.find("s3cret-demo"), std::string::npos);
    EXPECT_EQ(run->err.find("wrong-one"), std::string::npos);
  }
}

// The reason is the text after the "qv-opcua-server: " prefix, which the test adds itself.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* reason;
};

// The rows with an endpoint are otherwise complete, so the expected reason can only come from the
// one bad argument. "1,5" must be refused as a whole and not read as 1.
const UsageCase kUsageCases[] = {
    {"no arguments", {}, "missing command"},
    {"missing endpoint", {"read", "--nodes", R"({"t":"i=1"})"}, "missing --endpoint"},
    {"nodes not an object",
     {"read", "--endpoint", "opc.tcp://127.0.0.1:4840", "--nodes", R"(["i=1"])"},
     "--nodes must be a non-empty JSON object of names to NodeId texts"},
    {"nodes of numbers",
     {"read", "--endpoint", "opc.tcp://127.0.0.1:4840", "--nodes", R"({"t":1})"},
     "--nodes member 't' must be a non-empty NodeId text"},
    {"timeout text",
     {"read", "--endpoint", "opc.tcp://127.0.0.1:4840", "--nodes", R"({"t":"i=1"})", "--timeout",
      "1,5"},
     "--timeout must be a number of seconds above 0 and at most 3600, got '1,5'"},
    {"unknown option",
     {"read", "--endpoint", "opc.tcp://127.0.0.1:4840", "--nodes", R"({"t":"i=1"})", "--fast",
      "yes"},
     "unexpected argument '--fast'"},
    {"unknown trust",
     {"read", "--endpoint", "opc.tcp://127.0.0.1:4840", "--nodes", R"({"t":"i=1"})", "--trust",
      "none"},
     "--trust must be first-use or strict, got 'none'"},
    {"trust without endpoint", {"trust"}, "missing --endpoint"},
};

TEST(ReadProgramUsage, BadArgumentsExitTwoWithUsageAndReasonLast) {
  // One home serves all rows, so the single look for owner.sock after the loop covers every
  // invocation.
  OwnerHome home;
  for (const UsageCase& c : kUsageCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = home.run(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: qv-opcua-server"), std::string::npos);
    EXPECT_EQ(last_line(run.err), std::string("qv-opcua-server: ") + c.reason);
  }
  // Wrong invocations never start an owner.
  EXPECT_FALSE(std::filesystem::exists(home.private_dir() + "/owner.sock"));
}

TEST(ReadProgramUsage, UnknownTrustVariableIsAWrongInvocation) {
  OwnerHome home;
  // Same rule as the --trust row above, but the value comes from the environment, so the message
  // has to name the variable instead of the option.
  ProgramRun run = home.read("opc.tcp://127.0.0.1:4840", R"({"t":"i=1"})", {},
                             {{"QV_OPCUA_TRUST", "sometimes"}});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(last_line(run.err),
            "qv-opcua-server: QV_OPCUA_TRUST must be first-use or strict, got 'sometimes'");
  EXPECT_FALSE(std::filesystem::exists(home.private_dir() + "/owner.sock"));
}

TEST(ReadProgramUsage, HelpPrintsUsageAndOptions) {
  OwnerHome home;
  // "read --help" lacks the endpoint and the nodes, so help has to be answered before required
  // options are checked. Help goes to standard output with exit code 0, unlike the usage text of a
  // wrong invocation, which goes to standard error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"read", "--help"}}) {
    ProgramRun run = home.run(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.starts_with("usage: qv-opcua-server")) << run.out;
    EXPECT_NE(run.out.find("--security-mode"), std::string::npos);
    EXPECT_NE(run.out.find("QV_OPCUA_PASSWORD"), std::string::npos);
    EXPECT_NE(run.out.find("--trust MODE"), std::string::npos);
    EXPECT_NE(run.out.find("QV_OPCUA_TRUST"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace qv::test::opcua
