// Server certificates of secured sessions, kept as OPC UA applications keep
// them: the first one seen for a server is trusted and pinned, a different one
// later is refused until an operator trusts it, and strict trust accepts only
// what the trusted folder holds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "opcua_server/opcua_support.h"
#include "platform/process.h"
#include "support/text_patterns.h"

namespace qv::test::opcua {
namespace {

namespace fs = std::filesystem;

// The key "s" is a label chosen here; the strict test reads the value back under it.
const std::string kStatusNode = R"({"s":"ns=1;s=Status"})";
// Signing makes the session a secured one, in which the server's certificate is judged. Runs that
// pass only the timeout are the unsecured counterpart.
const std::vector<std::string> kSigned{"--timeout", "10", "--security-mode", "Sign"};

std::string port_of(const std::string& endpoint) {
  std::string rest = endpoint.substr(endpoint.rfind(':') + 1);
  return rest.substr(0, rest.find('/'));
}

// Pins are kept per host and port, not per full endpoint. If the server has no pin, the lookup
// yields null and get throws, which fails the test.
std::string pinned_thumbprint(const OwnerHome& home, const std::string& port) {
  auto pins = nlohmann::json::parse(read_file(home.private_dir() + "/pki/pins.json"));
  return pins["servers"]["127.0.0.1:" + port]["thumbprint"].get<std::string>();
}

// A folder that does not exist counts as 0, because the error code turns the iterator into the end
// iterator instead of throwing. Subfolders are included, so the count does not depend on how the
// files are arranged below dir.
std::size_t files_in(const fs::path& dir) {
  std::error_code ignored;
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    count += it->is_regular_file() ? 1 : 0;
  }
  return count;
}

// The first list is taken by value, so appending to it leaves a shared constant such as kSigned
// unchanged.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Two servers take one port in turn, each with a key pair of its own: to the
// client the second is a man in the middle until the operator trusts it.
TEST(CertificateTrust, AnotherCertificateForAPinnedServerIsRefusedUntilTrusted) {
  QV_SKIP_WITHOUT_NODE();
  // Declared before the server, so it is destroyed after it and the key folder outlasts the
  // process that uses it.
  ScratchDir keys;
  OwnerHome home;
  auto server = std::make_unique<DemoServer>(std::vector<std::string>{"--pki", keys.file("first")});
  const std::string endpoint = server->endpoint();
  const std::string port = port_of(endpoint);
  ProgramRun first_use = home.read(endpoint, kStatusNode, kSigned);
  ASSERT_EQ(first_use.exit_code, 0) << first_use.err;
  const std::string first = pinned_thumbprint(home, port);
  // Forty hex digits are the 20 bytes of a SHA-1 digest, which OPC UA uses as the thumbprint. The
  // check also matters further down, where the value goes into a regular expression unescaped.
  ASSERT_TRUE(match_whole(first, "[0-9a-f]{40}")) << first;
  EXPECT_EQ(files_in(home.private_dir() + "/pki/trusted"), 1u);

  // The first server has to go before the second is built. Assignment alone would construct the
  // new one while the old one still held the port.
  server.reset();
  server = std::make_unique<DemoServer>(
      std::vector<std::string>{"--port", port, "--pki", keys.file("second")});
  ProgramRun refused = home.read(endpoint, kStatusNode, kSigned);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  std::string reason = last_line(refused.err);
  // The only group captures the thumbprint of the certificate now presented, which the trust
  // commands below need. The pinned one must appear in the same message.
  const auto found =
      search_first(reason,
                   "^qv-opcua-server: the server at .* presents the certificate ([0-9a-f]{40}), "
                   "but 127\\.0\\.0\\.1:" +
                       port + " is trusted with the certificate " + first + "; ");
  // An ASSERT, because the match is dereferenced next.
  ASSERT_TRUE(found) << reason;
  const std::string second = (*found)[1];
  EXPECT_NE(second, first);
  EXPECT_TRUE(reason.ends_with("trust the new one: qv-opcua-server trust --endpoint " + endpoint))
      << reason;
  // The refused certificate is filed under rejected, while the pin stays on the first one.
  EXPECT_EQ(files_in(home.private_dir() + "/pki/rejected"), 1u);
  EXPECT_EQ(pinned_thumbprint(home, port), first);
  // Unsecured sessions carry no certificate to judge: nothing in them is protected anyway.
  EXPECT_EQ(home.read(endpoint, kStatusNode, {"--timeout", "10"}).exit_code, 0);

  // The operator trusts the new certificate, naming the thumbprint checked elsewhere.
  ProgramRun mismatch = home.run({"trust", "--endpoint", endpoint, "--thumbprint", first});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(last_line(mismatch.err), "qv-opcua-server: the server at " + endpoint +
                                         " presents the certificate " + second + ", not " + first +
                                         "; nothing was trusted");
  // That replaced still names the first thumbprint also shows that the mismatched attempt before
  // it changed no pin.
  ProgramRun trusted = home.run({"trust", "--endpoint", endpoint, "--thumbprint", second});
  ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
  auto answer = nlohmann::json::parse(trusted.out);
  EXPECT_EQ(answer["server"], "127.0.0.1:" + port);
  EXPECT_EQ(answer["thumbprint"], second);
  EXPECT_EQ(answer["replaced"], first);
  ProgramRun after = home.read(endpoint, kStatusNode, kSigned);
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(pinned_thumbprint(home, port), second);
  // The certificate it replaced is no longer trusted.
  EXPECT_EQ(files_in(home.private_dir() + "/pki/trusted"), 1u);
}

// One way of asking for strict trust: args are added to the command line, and env is set for the
// run.
struct StrictWay {
  const char* name;
  std::vector<std::string> args;
  std::vector<platform::EnvChange> env;
};

TEST(CertificateTrust, StrictTrustAcceptsOnlyTrustedCertificates) {
  QV_SKIP_WITHOUT_NODE();
  ScratchDir keys;
  DemoServer server({"--pki", keys.file("server")});
  const std::string endpoint = server.endpoint();
  const StrictWay ways[] = {
      {"option", {"--trust", "strict"}, {}},
      {"variable", {}, {{"QV_OPCUA_TRUST", "strict"}}},
  };
  for (const StrictWay& way : ways) {
    SCOPED_TRACE(way.name);
    // A new home for each way, since the trust given at the end of one round would otherwise make
    // the next round's first read succeed. The server is shared by both rounds.
    OwnerHome home;
    ProgramRun refused = home.read(endpoint, kStatusNode, with(kSigned, way.args), way.env);
    EXPECT_EQ(refused.exit_code, 1);
    std::string reason = last_line(refused.err);
    // The status name in parentheses may be any word; the thumbprint and the wording around it are
    // fixed.
    EXPECT_TRUE(search_first(reason,
                             "^qv-opcua-server: the certificate [0-9a-f]{40} of .* is not trusted "
                             "\\(\\w+\\): strict trust accepts only certificates in "))
        << reason;
    EXPECT_TRUE(reason.ends_with("to trust it: qv-opcua-server trust --endpoint " + endpoint))
        << reason;
    EXPECT_EQ(files_in(home.private_dir() + "/pki/rejected"), 1u);
    EXPECT_FALSE(fs::exists(home.private_dir() + "/pki/pins.json"));  // strict pins nothing itself
    EXPECT_EQ(
        home.read(endpoint, kStatusNode, with({"--timeout", "10"}, way.args), way.env).exit_code,
        0);  // unsecured: no certificate involved

    ProgramRun trusted = home.run({"trust", "--endpoint", endpoint});
    ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
    // Nothing was pinned for this server before, so there is no replaced thumbprint to name,
    // unlike in the test above.
    EXPECT_TRUE(nlohmann::json::parse(trusted.out)["replaced"].is_null());
    // The same command as the refused one, so only the trust step can account for the different
    // outcome.
    ProgramRun accepted = home.read(endpoint, kStatusNode, with(kSigned, way.args), way.env);
    ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
    EXPECT_EQ(nlohmann::json::parse(accepted.out)["s"]["value"], "running");
  }
}

TEST(CertificateTrust, TrustOfAnUnreachableServerFailsAndChangesNothing) {
  QV_SKIP_WITHOUT_NODE();
  OwnerHome home;
  // Nothing is expected to listen on port 1, and the timeout bounds the wait if the attempt hangs
  // instead of being refused.
  ProgramRun run =
      home.run({"trust", "--endpoint", "opc.tcp://127.0.0.1:1/none", "--timeout", "3"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(last_line(run.err).starts_with("qv-opcua-server: ")) << run.err;
  EXPECT_NE(last_line(run.err).find("opc.tcp://127.0.0.1:1/none"), std::string::npos) << run.err;
  // A failed trust must not even create the pin file in a home that had none.
  EXPECT_FALSE(fs::exists(home.private_dir() + "/pki/pins.json"));
}

}  // namespace
}  // namespace qv::test::opcua
