/*
 * Collects findings in the order they are added and formats them as lines: in_quotes escapes
 * control bytes in names, while finding_line escapes only the file name and puts place and text in
 * unchanged.
 */
#include "lint/findings.h"

#include "document/control_bytes.h"

namespace qv::lint {

std::string finding_line(const std::string& file, const Finding& finding) {
  std::string line = document::escape_control_bytes(file) +
                     (finding.severity == Severity::kError ? ": error: " : ": warning: ");
  if (!finding.place.empty()) line += finding.place + ": ";
  return line + finding.text;
}

void add_finding(Findings& findings, Severity severity, std::string place, std::string text) {
  findings.push_back(Finding{severity, std::move(place), std::move(text)});
}

std::string in_quotes(std::string_view text) {
  return "'" + document::escape_control_bytes(text) + "'";
}

}  // namespace qv::lint
