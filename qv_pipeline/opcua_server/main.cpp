// qv-opcua-server: reads OPC UA variables for the engine's OPC UA reader step.
// See README.md beside this file for the contract.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "browse_table.h"
#include "command_line.h"
#include "front_end.h"
#include "owner.h"
#include "platform/os.h"
#include "private_dir.h"
#include "project_version.h"
#include "protocol.h"

namespace {

using namespace qv::opcua;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Callers keep only the last non-empty line, so the reason goes last.
int fail(const std::string& reason, int code) {
  std::fflush(stdout);
  std::fprintf(stderr, "qv-opcua-server: %s\n", reason.c_str());
  return code;
}

int usage_error(const std::string& reason) {
  std::fprintf(stderr, "%s\n", kUsageLine);
  return fail(reason, kExitUsage);
}

std::expected<void, std::string> load_password(SecurityOptions& security) {
  std::optional<std::string> file_text;
  if (!security.password_file.empty()) {
    auto text = os::read_text_file(security.password_file);
    if (text) file_text = std::move(*text);
  }
  auto password = choose_password(security, os::get_env("QV_OPCUA_PASSWORD"), file_text);
  if (!password) return std::unexpected(password.error());
  security.password = std::move(*password);
  return {};
}

std::chrono::milliseconds as_duration(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Sends a request for the session worker, starting the owner when needed,
// and returns the reply's data.
std::expected<nlohmann::ordered_json, std::string> worker_data(const std::string& request,
                                                               double timeout_seconds) {
  auto dir = prepare_private_dir();
  if (!dir) return std::unexpected(dir.error());
  auto line = exchange_with_owner(*dir, request, as_duration(timeout_seconds), true);
  if (!line) return std::unexpected(line.error().message);
  auto reply = decode_reply(*line);
  if (!reply) return std::unexpected(reply.error());
  auto data = reply->find("data");
  if (data == reply->end() || !data->is_object()) {
    return std::unexpected("the owner sent a reply without data");
  }
  return std::move(*data);
}

// Prints the data of a read or trust request, on one line when compact.
int run_worker_request(const std::string& request, double timeout_seconds, bool compact) {
  auto data = worker_data(request, timeout_seconds);
  if (!data) return fail(data.error(), kExitFailed);
  std::string text = compact ? data->dump() : data->dump(2);
  std::printf("%s\n", text.c_str());
  return 0;
}

std::optional<std::string> lookup_env(const char* name) { return os::get_env(name); }

int run_browse(BrowseOptions& browse) {
  if (auto settled = settle_security_environment(browse.security, browse.trust, lookup_env);
      !settled) {
    return usage_error(settled.error());
  }
  if (auto loaded = load_password(browse.security); !loaded) return usage_error(loaded.error());
  auto data = worker_data(encode_browse_request(browse), browse.timeout_seconds);
  if (!data) return fail(data.error(), kExitFailed);
  std::string text = browse.json ? data->dump(2) + "\n" : browse_table(*data, browse.max_nodes);
  std::fputs(text.c_str(), stdout);
  return 0;
}

int run_read(ReadOptions& read) {
  if (auto settled = settle_security_environment(read.security, read.trust, lookup_env); !settled) {
    return usage_error(settled.error());
  }
  if (auto loaded = load_password(read.security); !loaded) return usage_error(loaded.error());
  return run_worker_request(encode_read_request(read), read.timeout_seconds, read.compact);
}

// status prints the owner's reply; stop ends the owner. Neither starts one.
int run_control(const char* op) {
  auto dir = prepare_private_dir();
  if (!dir) return fail(dir.error(), kExitFailed);
  auto line =
      exchange_with_owner(*dir, encode_op_request(op), kOwnerStartLimit - kReplyMargin, false);
  if (!line) {
    bool stopping = std::string(op) == "stop";
    if (line.error().no_owner && stopping) return 0;
    return fail(line.error().message, kExitFailed);
  }
  auto reply = decode_reply(*line);
  if (!reply) return fail(reply.error(), kExitFailed);
  if (std::string(op) == "status") {
    reply->erase("v");
    reply->erase("ok");
    std::printf("%s\n", reply->dump().c_str());
  }
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--version") {
    std::printf("qv-opcua-server %s\n", qv::kProjectVersion);
    return 0;
  }
  auto invocation = parse_command_line(args);
  if (!invocation) return usage_error(invocation.error());
  switch (invocation->action) {
    case Action::kHelp:
      std::printf("%s", help_text().c_str());
      return 0;
    case Action::kRead:
      return run_read(invocation->read);
    case Action::kBrowse:
      return run_browse(invocation->browse);
    case Action::kTrust:
      return run_worker_request(encode_trust_request(invocation->trust),
                                invocation->trust.timeout_seconds, true);
    case Action::kStatus:
      return run_control("status");
    case Action::kStop:
      return run_control("stop");
    case Action::kOwner:
      return run_owner(invocation->owner_dir);
  }
  return kExitUsage;
}

}  // namespace

// Whatever escaped (out of memory, a library's exception) still ends with a
// reason as the last line and the failure status, never an abort. The
// handlers allocate nothing: memory may be what ran out.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nqv-opcua-server: internal error: %s\n", e.what());
  } catch (...) {
    std::fflush(stdout);
    std::fputs("\nqv-opcua-server: internal error: unknown exception\n", stderr);
  }
  return kExitFailed;
}
