#pragma once

// One problem the lint found: how bad, where, and what.

#include <string>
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

}  // namespace qv::lint
