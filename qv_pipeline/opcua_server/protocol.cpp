#include "protocol.h"

#include <cmath>

namespace qv::opcua {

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
  };
  // Invalid UTF-8 from the command line is replaced rather than refused.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encode_op_request(std::string_view op) {
  return nlohmann::ordered_json{{"v", kProtocolVersion}, {"op", op}}.dump() + "\n";
}

std::string encode_error_reply(std::string_view reason) {
  return nlohmann::ordered_json{{"v", kProtocolVersion}, {"ok", false}, {"error", reason}}.dump(
             -1, ' ', false, nlohmann::json::error_handler_t::replace) +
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
  if (!reply.is_object() || reply.value("v", 0) != kProtocolVersion) {
    return std::unexpected("the owner speaks another protocol version");
  }
  if (reply.value("ok", false) != true) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string())
      return std::unexpected(error->get<std::string>());
    return std::unexpected("the owner reported a failure without a reason");
  }
  return reply;
}

std::expected<std::string, std::string> request_op(std::string_view line) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("malformed request");
  }
  if (!request.is_object() || !request.contains("v") || request["v"] != kProtocolVersion) {
    return std::unexpected("unsupported protocol version");
  }
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return std::unexpected("request without op");
  return op->get<std::string>();
}

}  // namespace qv::opcua
