#pragma once

// The command line of qv-opcua-server: what the user asked for, checked.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::opcua {

enum class Action { kHelp, kRead, kStatus, kStop, kOwner };

struct SecurityOptions {
  std::string mode = "None";    // None, Sign or SignAndEncrypt
  std::string policy = "None";  // a policy name of the OPC UA stack
  std::string user;             // empty: anonymous
  std::string password_file;    // empty: the password comes from QV_OPCUA_PASSWORD
  std::string password;         // filled by resolve_password, never printed
};

struct ReadOptions {
  std::string endpoint;
  nlohmann::ordered_json nodes;  // member name -> NodeId text, in the caller's order
  double timeout_seconds = 1.0;
  bool compact = false;
  SecurityOptions security;
};

struct Invocation {
  Action action = Action::kHelp;
  ReadOptions read;
  std::string owner_dir;  // kOwner only
};

// One line naming every form of the command line.
extern const char* const kUsageLine;
// The full --help text.
std::string help_text();

// Errors are one-line reasons; the caller adds the usage line and exits with 2.
std::expected<Invocation, std::string> parse_command_line(std::span<const std::string> args);

std::expected<double, std::string> parse_timeout(const std::string& text);
std::expected<nlohmann::ordered_json, std::string> parse_nodes(const std::string& text);

// The password for --user: the first line of the file when one is named, else
// the environment value. `file_text` is the file's contents when one is named.
std::expected<std::string, std::string> choose_password(
    const SecurityOptions& security, const std::optional<std::string>& env,
    const std::optional<std::string>& file_text);

}  // namespace qv::opcua
