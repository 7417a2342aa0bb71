#include "command_line.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

namespace qv::opcua {
namespace {

// Inclusive. The refusal in parse_timeout prints it as an int, so a fractional limit would be
// shown cut off.
constexpr double kMaxTimeoutSeconds = 3600;

// Compared exactly, case included, so "sign" is refused. The refusal text in settle_security lists
// the modes again and has to follow a change here.
constexpr std::array kSecurityModes = {"None", "Sign", "SignAndEncrypt"};
constexpr std::array kSecurityPolicies = {
    "None",           "Basic128Rsa15",         "Basic256",
    "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};

// N is deduced, so tables of different lengths share this function. The std::string on the left
// makes == compare characters, not pointers.
template <std::size_t N>
bool one_of(const std::string& text, const std::array<const char*, N>& names) {
  for (const char* name : names) {
    if (text == name) return true;
  }
  return false;
}

// Sign modes need a real policy; None needs none.
std::expected<void, std::string> settle_security(SecurityOptions& security, bool policy_given) {
  if (!one_of(security.mode, kSecurityModes)) {
    return std::unexpected("--security-mode must be None, Sign or SignAndEncrypt, got '" +
                           security.mode + "'");
  }
  if (!one_of(security.policy, kSecurityPolicies)) {
    return std::unexpected("unknown --security-policy '" + security.policy + "'");
  }
  // A policy without a signing mode is refused, not ignored: "--security-policy Basic256" alone
  // leaves the mode at None and fails here. Dropping the policy instead would give an unsecured
  // session to a caller who named one.
  if (security.mode == "None") {
    if (security.policy != "None") {
      return std::unexpected("--security-policy " + security.policy +
                             " needs --security-mode Sign or SignAndEncrypt");
    }
    return {};
  }
  // An untouched policy is "None" too, so only policy_given tells the default from an explicit
  // choice. "--security-mode Sign" alone gets Basic256Sha256; with "--security-policy None" added
  // it keeps None and fails the next check.
  if (!policy_given) security.policy = "Basic256Sha256";
  if (security.policy == "None") {
    return std::unexpected("--security-mode " + security.mode + " needs a --security-policy");
  }
  return {};
}

// Used for both --trust and QV_OPCUA_TRUST, so the two accept the same words.
bool is_trust_mode(const std::string& text) {
  return text == kTrustFirstUse || text == kTrustStrict;
}

// Looks at the scheme only, in lower case; host, port and path are not examined here.
std::expected<void, std::string> check_endpoint(const std::string& endpoint) {
  if (endpoint.empty()) return std::unexpected("missing --endpoint");
  if (!endpoint.starts_with("opc.tcp://")) {
    return std::unexpected("--endpoint must start with opc.tcp://, got '" + endpoint + "'");
  }
  return {};
}

// A SHA-1 thumbprint as hexadecimal text, any case, colons allowed between bytes.
std::expected<std::string, std::string> parse_thumbprint(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // Emptying the digits makes the length check below fail, so one message covers both a
      // foreign character and a wrong length.
      digits.clear();
      break;
    }
    // Lower case gives a thumbprint one spelling: "AB:CD" and "abcd" both add "abcd".
    digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // SHA-1 has 20 bytes of two digits each. Twenty pairs joined by 19 colons are 59 characters of
  // text and still leave 40 digits.
  if (digits.size() != 40) {
    return std::unexpected(
        "--thumbprint must be a SHA-1 thumbprint of 40 hexadecimal digits, got '" + text + "'");
  }
  return digits;
}

// Every option of this command takes a value, so the arguments are read in pairs. An empty list
// skips the loop and fails in check_endpoint.
std::expected<Invocation, std::string> parse_trust(std::span<const std::string> args) {
  Invocation invocation;
  invocation.action = Action::kTrust;
  TrustOptions& trust = invocation.trust;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The last argument has no partner. Its name is not looked up here, so an unknown "--x" in
    // this place is also reported as lacking a value.
    if (i + 1 >= args.size()) {
      if (arg.starts_with("--")) return std::unexpected("option " + arg + " needs a value");
      return std::unexpected("unexpected argument '" + arg + "'");
    }
    // The value is taken even if it looks like an option: in "--endpoint --timeout 5" the endpoint
    // becomes "--timeout", and the leftover "5" is reported as unexpected.
    const std::string& value = args[++i];
    if (arg == "--endpoint") {
      trust.endpoint = value;
    } else if (arg == "--timeout") {
      auto seconds = parse_timeout(value);
      if (!seconds) return std::unexpected(seconds.error());
      trust.timeout_seconds = *seconds;
    } else if (arg == "--thumbprint") {
      auto thumbprint = parse_thumbprint(value);
      if (!thumbprint) return std::unexpected(thumbprint.error());
      trust.thumbprint = std::move(*thumbprint);
    } else {
      return std::unexpected("unexpected argument '" + arg + "'");
    }
  }
  if (auto checked = check_endpoint(trust.endpoint); !checked) {
    return std::unexpected(checked.error());
  }
  return invocation;
}

// The security, user and trust options that read and browse share. Returns
// false when `arg` is none of them.
std::expected<bool, std::string> take_security_option(const std::string& arg,
                                                      const std::string& value,
                                                      SecurityOptions& security, bool& policy_given,
                                                      std::string& trust) {
  if (arg == "--security-mode") {
    security.mode = value;
    security.chosen.mode = true;
  } else if (arg == "--security-policy") {
    security.policy = value;
    policy_given = true;
    security.chosen.policy = true;
  } else if (arg == "--user") {
    security.user = value;
    security.chosen.user = true;
  } else if (arg == "--password-file") {
    security.password_file = value;
    security.chosen.password_file = true;
  } else if (arg == "--trust") {
    if (!is_trust_mode(value)) {
      return std::unexpected("--trust must be first-use or strict, got '" + value + "'");
    }
    trust = value;
  } else {
    return false;
  }
  return true;
}

std::expected<void, std::string> check_security(SecurityOptions& security, bool policy_given) {
  if (auto settled = settle_security(security, policy_given); !settled) {
    return std::unexpected(settled.error());
  }
  if (security.user.empty() && !security.password_file.empty()) {
    return std::unexpected("--password-file needs --user");
  }
  return {};
}

// A whole number within [low, high] for `option`.
std::expected<int, std::string> parse_count(const std::string& option, const std::string& text,
                                            int low, int high) {
  int number = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc{} || stop != end || number < low || number > high) {
    return std::unexpected(option + " must be a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", got '" + text + "'");
  }
  return number;
}

// "~security" of --nodes: what the command line left open. No password: a
// pipeline document is no place for one.
std::expected<void, std::string> apply_node_security(const nlohmann::ordered_json& given,
                                                     SecurityOptions& security,
                                                     std::string& trust) {
  const std::string where = "--nodes member '~security'";
  if (given.contains("password")) {
    return std::unexpected(where +
                           " must not hold a password: name a passwordFile or set "
                           "QV_OPCUA_PASSWORD");
  }
  struct Field {
    const char* name;
    std::string* target;
    bool* chosen;
  };
  bool trust_chosen = !trust.empty();
  const Field fields[] = {
      {"securityMode", &security.mode, &security.chosen.mode},
      {"securityPolicy", &security.policy, &security.chosen.policy},
      {"user", &security.user, &security.chosen.user},
      {"passwordFile", &security.password_file, &security.chosen.password_file},
      {"trust", &trust, &trust_chosen},
  };
  for (const auto& [name, value] : given.items()) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (name == f.name) field = &f;
    }
    if (field == nullptr) {
      return std::unexpected(where + " has no option '" + name +
                             "' (securityMode, securityPolicy, user, passwordFile, trust)");
    }
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      return std::unexpected(where + " option '" + name + "' must be a non-empty text");
    }
    if (*field->chosen) continue;  // the command line decides
    *field->target = value.get<std::string>();
    *field->chosen = true;
  }
  if (!trust.empty() && !is_trust_mode(trust)) {
    return std::unexpected(where + " option 'trust' must be first-use or strict, got '" + trust +
                           "'");
  }
  return {};
}

// "~subscribe" of --nodes with every setting filled in.
std::expected<nlohmann::ordered_json, std::string> settle_subscribe(
    const nlohmann::ordered_json& given) {
  const std::string where = "--nodes member '~subscribe'";
  nlohmann::ordered_json settled = {{"samplingMs", 1000},
                                    {"queueSize", 1000},
                                    {"deadband", 0},
                                    {"consumer", "default"},
                                    {"samples", true}};
  for (const auto& [name, value] : given.items()) {
    if (!settled.contains(name)) {
      return std::unexpected(where + " has no option '" + name +
                             "' (samplingMs, queueSize, deadband, consumer, samples)");
    }
    const std::string option = where + " option '" + name + "'";
    if (name == "samplingMs") {
      if (!value.is_number() || !(value.get<double>() >= 0) || value.get<double>() > 3600000) {
        return std::unexpected(option + " must be milliseconds from 0 to 3600000");
      }
    } else if (name == "queueSize") {
      if (!value.is_number_integer() || value.get<long long>() < 1 ||
          value.get<long long>() > 1000000) {
        return std::unexpected(option + " must be a whole number from 1 to 1000000");
      }
    } else if (name == "deadband") {
      if (!value.is_number() || !(value.get<double>() >= 0)) {
        return std::unexpected(option + " must be a number from 0");
      }
    } else if (name == "consumer") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return std::unexpected(option + " must be a non-empty text");
      }
    } else if (!value.is_boolean()) {
      return std::unexpected(option + " must be true or false");
    }
    settled[name] = value;
  }
  return settled;
}

constexpr int kMaxBrowseDepth = 64;
constexpr int kMaxBrowseNodes = 20000;  // keeps the reply well inside its size limit

std::expected<Invocation, std::string> parse_browse(std::span<const std::string> args) {
  Invocation invocation;
  invocation.action = Action::kBrowse;
  BrowseOptions& browse = invocation.browse;
  bool policy_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      browse.json = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      if (arg.starts_with("--")) return std::unexpected("option " + arg + " needs a value");
      return std::unexpected("unexpected argument '" + arg + "'");
    }
    const std::string& value = args[++i];
    auto security = take_security_option(arg, value, browse.security, policy_given, browse.trust);
    if (!security) return std::unexpected(security.error());
    if (*security) continue;
    if (arg == "--endpoint") {
      browse.endpoint = value;
    } else if (arg == "--node") {
      if (value.empty()) return std::unexpected("--node must be a NodeId text");
      browse.node = value;
    } else if (arg == "--depth") {
      auto depth = parse_count(arg, value, 1, kMaxBrowseDepth);
      if (!depth) return std::unexpected(depth.error());
      browse.depth = *depth;
    } else if (arg == "--max-nodes") {
      auto count = parse_count(arg, value, 1, kMaxBrowseNodes);
      if (!count) return std::unexpected(count.error());
      browse.max_nodes = *count;
    } else if (arg == "--timeout") {
      auto seconds = parse_timeout(value);
      if (!seconds) return std::unexpected(seconds.error());
      browse.timeout_seconds = *seconds;
    } else {
      return std::unexpected("unexpected argument '" + arg + "'");
    }
  }
  if (auto checked = check_endpoint(browse.endpoint); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_security(browse.security, policy_given); !checked) {
    return std::unexpected(checked.error());
  }
  return invocation;
}

std::expected<Invocation, std::string> parse_read(std::span<const std::string> args) {
  Invocation invocation;
  invocation.action = Action::kRead;
  ReadOptions& read = invocation.read;
  std::optional<std::string> nodes_text;
  bool policy_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--compact") {
      read.compact = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      if (arg.starts_with("--")) return std::unexpected("option " + arg + " needs a value");
      return std::unexpected("unexpected argument '" + arg + "'");
    }
    const std::string& value = args[++i];
    auto security = take_security_option(arg, value, read.security, policy_given, read.trust);
    if (!security) return std::unexpected(security.error());
    if (*security) continue;
    if (arg == "--endpoint") {
      read.endpoint = value;
    } else if (arg == "--nodes") {
      nodes_text = value;
    } else if (arg == "--timeout") {
      auto seconds = parse_timeout(value);
      if (!seconds) return std::unexpected(seconds.error());
      read.timeout_seconds = *seconds;
    } else {
      return std::unexpected("unexpected argument '" + arg + "'");
    }
  }
  if (auto checked = check_endpoint(read.endpoint); !checked) {
    return std::unexpected(checked.error());
  }
  if (!nodes_text) return std::unexpected("missing --nodes");
  auto nodes = parse_nodes_text(*nodes_text);
  if (!nodes) return std::unexpected(nodes.error());
  read.nodes = std::move(nodes->nodes);
  read.subscribe = std::move(nodes->subscribe);
  if (!nodes->security.is_null()) {
    auto applied = apply_node_security(nodes->security, read.security, read.trust);
    if (!applied) return std::unexpected(applied.error());
    policy_given = policy_given || read.security.chosen.policy;
  }
  if (auto checked = check_security(read.security, policy_given); !checked) {
    return std::unexpected(checked.error());
  }
  return invocation;
}

}  // namespace

const char* const kUsageLine =
    "usage: qv-opcua-server read [--compact] --endpoint URL --nodes JSON [--timeout SECONDS] "
    "[--security-mode MODE] [--security-policy POLICY] [--user NAME [--password-file PATH]] "
    "[--trust first-use|strict] "
    "| browse --endpoint URL [--node NODEID] [--depth N] [--max-nodes N] [--json] "
    "[--timeout SECONDS] [security, user and trust options as read] "
    "| trust --endpoint URL [--timeout SECONDS] [--thumbprint HEX] | status | stop | --help";

std::string help_text() {
  return std::string(kUsageLine) +
         "\n\n"
         "Reads OPC UA variables through a resident session owner and prints them as JSON.\n\n"
         "read                   read every node of --nodes once\n"
         "  --endpoint URL       server address, opc.tcp://host:port[/path]\n"
         "  --nodes JSON         object of result names to NodeId texts (ns= or nsu=),\n"
         "                       e.g. {\"t\":\"ns=1;s=Temperature\",\"now\":\"i=2258\"};\n"
         "                       object members ~subscribe and ~security carry options\n"
         "  --timeout SECONDS    limit for connecting and reading (default 1.0)\n"
         "  --compact            print the result on one line\n"
         "  --security-mode      None (default), Sign or SignAndEncrypt\n"
         "  --security-policy    None, Basic256Sha256 (default with signing), Basic256,\n"
         "                       Basic128Rsa15, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss\n"
         "  --user NAME          user name authentication; the password is read from\n"
         "                       QV_OPCUA_PASSWORD or the first line of --password-file\n"
         "  --trust MODE         server certificates of Sign and SignAndEncrypt sessions:\n"
         "                       first-use (default) keeps the first one seen for a server\n"
         "                       and refuses a different one later; strict accepts only\n"
         "                       certificates in the trusted folder (pki/trusted/certs)\n"
         "browse                 list the tree under a node with each node's NodeId\n"
         "                       in both forms (ns= and nsu=), names, class, data type,\n"
         "                       value rank and whether its value may be read\n"
         "  --endpoint URL       server address\n"
         "  --node NODEID        where to start (default i=85, the Objects folder)\n"
         "  --depth N            levels below the start node (default 3)\n"
         "  --max-nodes N        list at most N nodes (default 1000)\n"
         "  --json               print one JSON document instead of a table\n"
         "  --timeout SECONDS    limit for connecting and browsing (default 5)\n"
         "                       with read's --security-mode, --security-policy, --user,\n"
         "                       --password-file and --trust\n"
         "trust                  fetch a server's certificate and trust it for that server,\n"
         "                       replacing the one kept before\n"
         "  --endpoint URL       the server\n"
         "  --timeout SECONDS    limit for connecting (default 5)\n"
         "  --thumbprint HEX     trust it only if its SHA-1 thumbprint is this one\n"
         "status                 print the running owner's process ids as JSON\n"
         "stop                   end the running owner and its sessions\n\n"
         "Exit status: 0 read made (single nodes may still be Bad), 1 read failed,\n"
         "2 wrong invocation. On failure the last output line is the reason.\n"
         "Environment: QV_OPCUA_TRUST (first-use or strict, when --trust is not given),\n"
         "QV_OPCUA_NODE (node program), QV_OPCUA_OWNER_IDLE_SECONDS (owner lifetime\n"
         "without requests, default 300), QV_OPCUA_SESSION_IDLE_SECONDS (a session\n"
         "unused this long is closed, default 60), QV_OPCUA_MAX_SESSIONS (sessions kept\n"
         "open at most, default 64), QV_OPCUA_SECURITY_MODE, QV_OPCUA_SECURITY_POLICY,\n"
         "QV_OPCUA_USER, QV_OPCUA_PASSWORD_FILE (what neither the options nor --nodes'\n"
         "~security chose), QV_OPCUA_CONSUMER_IDLE_SECONDS (a subscription consumer\n"
         "that has not read this long is dropped, default 300), QV_OPCUA_KEEPALIVE_SECONDS\n"
         "(keep-alive interval; three without a response drop a session, default 5),\n"
         "XDG_RUNTIME_DIR, TMPDIR.\n";
}

std::expected<double, std::string> parse_timeout(const std::string& text) {
  const std::string unusable = "--timeout must be a number of seconds above 0 and at most " +
                               std::to_string(static_cast<int>(kMaxTimeoutSeconds)) + ", got '" +
                               text + "'";
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, seconds);
  // from_chars skips no leading blanks and takes no plus sign, and comparing stop with end refuses
  // trailing text: "1.5" passes, while "1.5s" stops at the "s" and fails.
  if (text.empty() || error != std::errc{} || stop != end) return std::unexpected(unusable);
  // from_chars also reads "inf" and "nan". The isfinite test is needed for NaN, for which both
  // comparisons are false.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxTimeoutSeconds) {
    return std::unexpected(unusable);
  }
  return seconds;
}

std::expected<void, std::string> settle_trust(ReadOptions& read,
                                              const std::optional<std::string>& env) {
  return settle_trust(read.trust, env);
}

std::expected<void, std::string> settle_trust(std::string& trust,
                                              const std::optional<std::string>& env) {
  if (!trust.empty()) return {};
  if (!env || env->empty()) {
    trust = kTrustFirstUse;
    return {};
  }
  if (!is_trust_mode(*env)) {
    return std::unexpected("QV_OPCUA_TRUST must be first-use or strict, got '" + *env + "'");
  }
  trust = *env;
  return {};
}

std::expected<nlohmann::ordered_json, std::string> parse_nodes(const std::string& text) {
  auto parsed = parse_nodes_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->nodes);
}

std::expected<NodesText, std::string> parse_nodes_text(const std::string& text) {
  nlohmann::ordered_json whole;
  try {
    whole = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("--nodes is not valid JSON: ") + e.what());
  }
  const std::string not_nodes = "--nodes must be a non-empty JSON object of names to NodeId texts";
  if (!whole.is_object()) return std::unexpected(not_nodes);
  NodesText parsed;
  parsed.nodes = nlohmann::ordered_json::object();
  for (const auto& [name, value] : whole.items()) {
    if (value.is_object() && name == "~subscribe") {
      auto settled = settle_subscribe(value);
      if (!settled) return std::unexpected(settled.error());
      parsed.subscribe = std::move(*settled);
      continue;
    }
    if (value.is_object() && name == "~security") {
      parsed.security = value;
      continue;
    }
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      return std::unexpected("--nodes member '" + name + "' must be a non-empty NodeId text");
    }
    parsed.nodes[name] = value;
  }
  if (parsed.nodes.empty()) return std::unexpected(not_nodes);
  return parsed;
}

std::expected<void, std::string> settle_security_environment(SecurityOptions& security,
                                                             std::string& trust, EnvLookup lookup) {
  auto fill = [&](const char* name, std::string& target, bool& chosen) {
    if (chosen) return;
    auto value = lookup(name);
    if (!value || value->empty()) return;
    target = *value;
    chosen = true;
  };
  bool mode_was = security.chosen.mode;
  bool policy_was = security.chosen.policy;
  fill("QV_OPCUA_SECURITY_MODE", security.mode, security.chosen.mode);
  fill("QV_OPCUA_SECURITY_POLICY", security.policy, security.chosen.policy);
  fill("QV_OPCUA_USER", security.user, security.chosen.user);
  fill("QV_OPCUA_PASSWORD_FILE", security.password_file, security.chosen.password_file);
  if (security.chosen.mode != mode_was || security.chosen.policy != policy_was) {
    // The policy defaulted for the earlier mode is chosen afresh.
    if (!security.chosen.policy) security.policy = "None";
    std::string where;
    if (security.chosen.mode != mode_was) where = "QV_OPCUA_SECURITY_MODE";
    if (security.chosen.policy != policy_was) where = "QV_OPCUA_SECURITY_POLICY";
    if (auto checked = check_security(security, security.chosen.policy); !checked) {
      return std::unexpected(checked.error() + " (from " + where + ")");
    }
  } else if (auto checked = check_security(security, true); !checked) {
    return std::unexpected(checked.error());
  }
  return settle_trust(trust, lookup("QV_OPCUA_TRUST"));
}

std::expected<Invocation, std::string> parse_command_line(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected("missing command");
  const std::string& command = args[0];
  auto rest = args.subspan(1);
  if (command == "--help" || command == "-h" || command == "help") return Invocation{};
  if (command == "read") {
    for (const std::string& arg : rest) {
      if (arg == "--help") return Invocation{};
    }
    return parse_read(rest);
  }
  if (command == "browse") {
    for (const std::string& arg : rest) {
      if (arg == "--help") return Invocation{};
    }
    return parse_browse(rest);
  }
  if (command == "trust") {
    for (const std::string& arg : rest) {
      if (arg == "--help") return Invocation{};
    }
    return parse_trust(rest);
  }
  if (command == "status" || command == "stop") {
    if (!rest.empty()) return std::unexpected("unexpected argument '" + rest[0] + "'");
    Invocation invocation;
    invocation.action = command == "status" ? Action::kStatus : Action::kStop;
    return invocation;
  }
  // Internal: how a front end starts the resident owner.
  if (command == "owner") {
    if (rest.size() != 2 || rest[0] != "--dir") return std::unexpected("owner needs --dir PATH");
    Invocation invocation;
    invocation.action = Action::kOwner;
    invocation.owner_dir = rest[1];
    return invocation;
  }
  return std::unexpected("unknown command '" + command + "'");
}

// Without a user the session is anonymous, and the empty result is a success.
std::expected<std::string, std::string> choose_password(
    const SecurityOptions& security, const std::optional<std::string>& env,
    const std::optional<std::string>& file_text) {
  if (security.user.empty()) return std::string();
  // A named file takes precedence over the environment. If its text could not be had, the call
  // fails and does not fall back to QV_OPCUA_PASSWORD.
  if (!security.password_file.empty()) {
    if (!file_text) {
      return std::unexpected("cannot read the password file '" + security.password_file + "'");
    }
    // Without a newline find gives npos and substr keeps the whole text. A Windows line end is
    // removed too: "abc\r\nx" gives "abc".
    std::string password = file_text->substr(0, file_text->find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
  }
  // Only an unset variable fails; one set to nothing gives an empty password.
  if (!env) {
    return std::unexpected("--user needs a password in QV_OPCUA_PASSWORD or --password-file");
  }
  return *env;
}

}  // namespace qv::opcua
