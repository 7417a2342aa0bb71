#pragma once

// One problem the lint found: how bad, where, and what.

#include <string>
#include <string_view>
#include <vector>

namespace qv::lint {

enum class Severity {
  kWarning,  // a run goes on, most likely not as meant
  kError,    // a run stops at it
};

struct Finding {
  Severity severity = Severity::kWarning;
  std::string place;  // "node 'x'", "connection 2 (a -> b)", "pipeline", ...
  std::string text;
};

using Findings = std::vector<Finding>;

// "<file>: error: <place>: <text>"; the place is left out when empty.
[[nodiscard]] std::string finding_line(const std::string& file, const Finding& finding);

void add_finding(Findings& findings, Severity severity, std::string place, std::string text);

// The text in single quotes, control bytes escaped: how findings quote names.
[[nodiscard]] std::string in_quotes(std::string_view text);

}  // namespace qv::lint
