#pragma once

// "--metrics-file": the metrics text for a textfile collector (node_exporter,
// windows_exporter), replaced whole after every iteration so a collector never
// reads half of it.

#include <expected>
#include <string>

namespace qv::service {

// Writes the text to PATH + ".tmp" (which the collectors skip, as they read
// only "*.prom") and renames it over PATH. The message names the file. Main
// thread.
[[nodiscard]] std::expected<void, std::string> write_metrics_file(const std::string& path,
                                                                  const std::string& text);

}  // namespace qv::service
