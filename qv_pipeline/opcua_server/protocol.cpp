/*
 * Builds and parses the JSON lines that pass between a front end and the owner. The encoders dump
 * without indentation, and JSON escapes line breaks inside strings, so the one raw line feed is
 * the terminator that the owner cuts requests at. On the way in, the owner asks request_op for the
 * operation and request_timeout for the deadline, then forwards the line itself. A caller tests a
 * line with is_starting_notice before decode_reply, since a notice has no "ok" and would decode as
 * a failure. The functions share no state.
 */
#include "protocol.h"

#include <cmath>

namespace qv::opcua {

// The timeout is rounded up to whole milliseconds, so a tiny positive one does not become 0:
// 0.0004 s gives 0.4, sent as 1. An empty trust setting goes out as kTrustFirstUse.
std::string encode_read_request(const ReadOptions& read) {
  nlohmann::ordered_json request = {
      {"v", kProtocolVersion},
      {"op", "read"},
      {"endpoint", read.endpoint},
      {"nodes", read.nodes},
      {"timeoutMs", static_cast<long long>(std::ceil(read.timeout_seconds * 1000))},
      {"securityMode", read.security.mode},
      {"securityPolicy", read.security.policy},
      {"user", read.security.user},
      {"password", read.security.password},
      {"trust", read.trust.empty() ? std::string(kTrustFirstUse) : read.trust},
  };
  // The key is left out, not sent as null, when nothing is to be subscribed.
  if (!read.subscribe.is_null()) request["subscribe"] = read.subscribe;
  // Invalid UTF-8 from the command line is replaced rather than refused.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encode_browse_request(const BrowseOptions& browse) {
  nlohmann::ordered_json request = {
      {"v", kProtocolVersion},
      {"op", "browse"},
      {"endpoint", browse.endpoint},
      {"node", browse.node},
      {"depth", browse.depth},
      {"maxNodes", browse.max_nodes},
      {"timeoutMs", static_cast<long long>(std::ceil(browse.timeout_seconds * 1000))},
      {"securityMode", browse.security.mode},
      {"securityPolicy", browse.security.policy},
      {"user", browse.security.user},
      {"password", browse.security.password},
      {"trust", browse.trust.empty() ? std::string(kTrustFirstUse) : browse.trust},
  };
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encode_trust_request(const TrustOptions& trust) {
  nlohmann::ordered_json request = {
      {"v", kProtocolVersion},
      {"op", "trust"},
      {"endpoint", trust.endpoint},
      {"timeoutMs", static_cast<long long>(std::ceil(trust.timeout_seconds * 1000))},
      {"thumbprint", trust.thumbprint},
  };
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encode_op_request(std::string_view op) {
  return nlohmann::ordered_json{{"v", kProtocolVersion}, {"op", op}}.dump() + "\n";
}

// The reason may carry text from a worker's output or a request, so invalid UTF-8 is replaced; a
// strict dump would throw. "retiring" appears only when true, and reply_retires_owner reads its
// absence as false.
std::string encode_error_reply(std::string_view reason, bool retiring) {
  nlohmann::ordered_json reply{{"v", kProtocolVersion}, {"ok", false}, {"error", reason}};
  if (retiring) reply["retiring"] = true;
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encode_starting_notice() {
  return nlohmann::ordered_json{{"v", kProtocolVersion}, {"notice", "worker-starting"}}.dump() +
         "\n";
}

std::string encode_status_reply(int pid, int worker_pid, const std::string& log) {
  return nlohmann::ordered_json{{"v", kProtocolVersion},
                                {"ok", true},
                                {"pid", pid},
                                {"workerPid", worker_pid > 0 ? nlohmann::ordered_json(worker_pid)
                                                             : nlohmann::ordered_json()},
                                {"log", log}}
             .dump() +
         "\n";
}

std::expected<nlohmann::ordered_json, std::string> decode_reply(std::string_view line) {
  nlohmann::ordered_json reply;
  try {
    reply = nlohmann::ordered_json::parse(line);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("the owner sent a malformed reply");
  }
  // The version is checked before "ok" and "error", whose meaning holds only for this version. A
  // missing "v" counts as 0 and fails too.
  if (!reply.is_object() || reply.value("v", 0) != kProtocolVersion) {
    return std::unexpected("the owner speaks another protocol version");
  }
  // A reply without "ok" counts as a failure.
  if (reply.value("ok", false) != true) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string())
      return std::unexpected(error->get<std::string>());
    return std::unexpected("the owner reported a failure without a reason");
  }
  return reply;
}

namespace {

// The message's member as JSON, null when the line is no object or lacks it.
nlohmann::json reply_member(std::string_view line, const char* name) {
  try {
    auto reply = nlohmann::json::parse(line);
    if (reply.is_object() && reply.contains(name)) return reply[name];
  } catch (const nlohmann::json::exception&) {
  }
  // A malformed line ends here as well; null equals neither a string nor true, so both callers
  // below answer false.
  return nullptr;
}

}  // namespace

bool is_starting_notice(std::string_view line) {
  return reply_member(line, "notice") == "worker-starting";
}

bool reply_retires_owner(std::string_view line) { return reply_member(line, "retiring") == true; }

// Fractions are cut off: 2500.7 gives 2500 ms, and 7200000 is held to 3600000. The owner adds its
// reply margin to the result, so 0 still leaves the worker that margin.
std::chrono::milliseconds request_timeout(std::string_view line) {
  constexpr long long kMaxMs = 3600 * 1000;
  auto timeout = reply_member(line, "timeoutMs");
  if (!timeout.is_number()) return std::chrono::milliseconds(0);
  double ms = timeout.get<double>();
  // Written as a negation so that NaN would also give 0.
  if (!(ms > 0)) return std::chrono::milliseconds(0);
  // The cap is compared as a double before the cast, because converting a value beyond long long's
  // range is undefined.
  return std::chrono::milliseconds(ms >= kMaxMs ? kMaxMs : static_cast<long long>(ms));
}

std::expected<std::string, std::string> request_op(std::string_view line) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("malformed request");
  }
  // contains comes before the index, as operator[] on a non-const object would insert a missing
  // "v".
  if (!request.is_object() || !request.contains("v") || request["v"] != kProtocolVersion) {
    return std::unexpected("unsupported protocol version");
  }
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return std::unexpected("request without op");
  return op->get<std::string>();
}

}  // namespace qv::opcua
