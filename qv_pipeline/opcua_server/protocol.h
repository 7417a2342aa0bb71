#pragma once

// Messages between a front end and the resident owner: one JSON object per line
// over the local socket, one request and one reply per connection.
//   request: {"v":1,"op":"read","endpoint":..,"nodes":{..},"timeoutMs":..,
//             "securityMode":..,"securityPolicy":..,"user":..,"password":..,"trust":..}
//            {"v":1,"op":"browse","endpoint":..,"node":..,"depth":..,"maxNodes":..,
//             "timeoutMs":.., and read's security, user and trust members}
//            {"v":1,"op":"trust","endpoint":..,"timeoutMs":..,"thumbprint":..}
//            {"v":1,"op":"status"}   {"v":1,"op":"stop"}
//   reply:   {"v":1,"ok":true,"data":{..}}  (read, browse, trust)
//            {"v":1,"ok":true,"pid":..,"workerPid":..,"log":..}  (status)
//            {"v":1,"ok":false,"error":"<one-line reason>"[,"retiring":true]}
// Before the reply the owner may send {"v":1,"notice":"worker-starting"}: the
// session worker is loading the OPC UA stack, which the caller allows for.

#include <chrono>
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
std::string encode_browse_request(const BrowseOptions& browse);
std::string encode_trust_request(const TrustOptions& trust);
std::string encode_op_request(std::string_view op);
// `retiring`: the owner cannot start a session worker and leaves, so that the
// caller starts a fresh one (with the caller's limits and environment).
std::string encode_error_reply(std::string_view reason, bool retiring = false);
std::string encode_starting_notice();
std::string encode_status_reply(int pid, int worker_pid, const std::string& log);

// A reply with ok false becomes its error text.
std::expected<nlohmann::ordered_json, std::string> decode_reply(std::string_view line);
bool is_starting_notice(std::string_view line);
bool reply_retires_owner(std::string_view line);
// The operation a request line asks for, after its version check.
std::expected<std::string, std::string> request_op(std::string_view line);
// The request's "timeoutMs" within 0 to 3600 s; 0 when it has none.
std::chrono::milliseconds request_timeout(std::string_view line);

}  // namespace qv::opcua
