#pragma once

// Messages between a front end and the resident owner: one JSON object per line
// over the local socket, one request and one reply per connection.
//   request: {"v":1,"op":"read","endpoint":..,"nodes":{..},"timeoutMs":..,
//             "securityMode":..,"securityPolicy":..,"user":..,"password":..}
//            {"v":1,"op":"status"}   {"v":1,"op":"stop"}
//   reply:   {"v":1,"ok":true,"data":{..}}  (read)
//            {"v":1,"ok":true,"pid":..,"workerPid":..,"log":..}  (status)
//            {"v":1,"ok":false,"error":"<one-line reason>"}

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_line.h"

namespace qv::opcua {

constexpr int kProtocolVersion = 1;
constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr std::size_t kMaxReplyBytes = 16 << 20;

// Each encoder returns one line with its line feed.
std::string encode_read_request(const ReadOptions& read);
std::string encode_op_request(std::string_view op);
std::string encode_error_reply(std::string_view reason);
std::string encode_status_reply(int pid, int worker_pid, const std::string& log);

// A reply with ok false becomes its error text.
std::expected<nlohmann::ordered_json, std::string> decode_reply(std::string_view line);
// The operation a request line asks for, after its version check.
std::expected<std::string, std::string> request_op(std::string_view line);

}  // namespace qv::opcua
