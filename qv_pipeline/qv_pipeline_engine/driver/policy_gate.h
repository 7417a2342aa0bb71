#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::driver {

inline constexpr std::string_view kPolicyVariable = "QV_ALLOW_DIRECT_ENGINE";

inline constexpr std::string_view kPolicyBlockedMessage =
    "Direct engine invocation is blocked by policy. "
    "Use 'qv_ontology state activate -> state emit-event -> state run-loop'. "
    "Set QV_ALLOW_DIRECT_ENGINE=1 for explicit override.\n";

// The engine normally runs under an orchestrating tool; only "1", "true",
// "yes" or "on" (any letter case, nothing around it) lets it run directly.
[[nodiscard]] bool direct_invocation_allowed(const std::optional<std::string>& variable);

}  // namespace qv::driver
