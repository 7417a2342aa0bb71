#pragma once

// The command line of qv-opcua-server: what the user asked for, checked.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::opcua {

enum class Action { kHelp, kRead, kBrowse, kTrust, kStatus, kStop, kOwner };

struct SecurityOptions {
  std::string mode = "None";    // None, Sign or SignAndEncrypt
  std::string policy = "None";  // a policy name of the OPC UA stack
  std::string user;             // empty: anonymous
  std::string password_file;    // empty: the password comes from QV_OPCUA_PASSWORD
  std::string password;         // filled by resolve_password, never printed
  // Which were chosen by the command line or the nodes object; the program's
  // variables (QV_OPCUA_SECURITY_MODE, ...) fill in the others.
  struct {
    bool mode = false, policy = false, user = false, password_file = false;
  } chosen;
};

// Which server certificates a secured session accepts: "first-use" pins the
// first certificate seen for a server and refuses another one later; "strict"
// accepts only certificates already in the trusted folder.
inline constexpr const char* kTrustFirstUse = "first-use";
inline constexpr const char* kTrustStrict = "strict";

struct ReadOptions {
  std::string endpoint;
  nlohmann::ordered_json nodes;  // member name -> NodeId text, in the caller's order
  // The settled "~subscribe" member of --nodes: {samplingMs, queueSize,
  // deadband, consumer, samples}; null for a plain read.
  nlohmann::ordered_json subscribe;
  double timeout_seconds = 1.0;
  bool compact = false;
  SecurityOptions security;
  std::string trust;  // empty until settled: --trust, else QV_OPCUA_TRUST, else first-use
};

// `browse`: the tree under a node, with what a pipeline's `nodes` needs.
struct BrowseOptions {
  std::string endpoint;
  std::string node = "i=85";  // the Objects folder
  int depth = 3;              // levels below the start node
  int max_nodes = 1000;
  bool json = false;
  double timeout_seconds = 5.0;
  SecurityOptions security;
  std::string trust;  // settled as for read
};

// `trust`: fetch the server's certificate and make it the trusted one.
struct TrustOptions {
  std::string endpoint;
  double timeout_seconds = 5.0;
  std::string thumbprint;  // when given, the certificate must have it (SHA-1, hex)
};

struct Invocation {
  Action action = Action::kHelp;
  ReadOptions read;
  BrowseOptions browse;
  TrustOptions trust;
  std::string owner_dir;  // kOwner only
};

// One line naming every form of the command line.
extern const char* const kUsageLine;
// The full --help text.
std::string help_text();

// Errors are one-line reasons; the caller adds the usage line and exits with 2.
std::expected<Invocation, std::string> parse_command_line(std::span<const std::string> args);

std::expected<double, std::string> parse_timeout(const std::string& text);
// Fills read.trust from QV_OPCUA_TRUST when --trust was not given.
std::expected<void, std::string> settle_trust(ReadOptions& read,
                                              const std::optional<std::string>& env);
std::expected<void, std::string> settle_trust(std::string& trust,
                                              const std::optional<std::string>& env);
std::expected<nlohmann::ordered_json, std::string> parse_nodes(const std::string& text);

// --nodes as a pipeline gives it: names to NodeId texts, and beside them the
// object members "~subscribe" and "~security" (see README.md).
struct NodesText {
  nlohmann::ordered_json nodes;
  nlohmann::ordered_json subscribe;  // settled, or null
  nlohmann::ordered_json security;   // as given, or null
};
std::expected<NodesText, std::string> parse_nodes_text(const std::string& text);

// Fills the security choices that neither the command line nor the nodes
// object made from the program's variables, then checks the whole choice.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::expected<void, std::string> settle_security_environment(SecurityOptions& security,
                                                             std::string& trust, EnvLookup lookup);

// The password for --user: the first line of the file when one is named, else
// the environment value. `file_text` is the file's contents when one is named.
std::expected<std::string, std::string> choose_password(
    const SecurityOptions& security, const std::optional<std::string>& env,
    const std::optional<std::string>& file_text);

}  // namespace qv::opcua
