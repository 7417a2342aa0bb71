#pragma once

// The JSON texts the executor writes for multi-input ports.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/step_plugin.h"

namespace qv::executor {

// A value delivered to a multi-input port, under its connection's label.
using LabelledPayload = std::pair<std::string, Payload>;

// The bytes as a JSON string body, without the surrounding quotes; bytes of
// 0x80 and above pass unchanged.
[[nodiscard]] std::string escape_json_string(std::string_view bytes);

// One payload as a JSON value.
[[nodiscard]] std::string render_payload_json(const Payload& payload);

// {"label":value,...} in delivery order; "{}" for none.
[[nodiscard]] std::string build_multi_input_json(const std::vector<LabelledPayload>& entries);

}  // namespace qv::executor
