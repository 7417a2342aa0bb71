/*
 * Replaces the metrics file in two steps: the text goes to a temporary file beside it, which a
 * rename then puts in place, so a failed open or write leaves the old file as it was.
 */
#include "service/metrics_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "document/control_bytes.h"

namespace qv::service {

std::expected<void, std::string> write_metrics_file(const std::string& path,
                                                    const std::string& text) {
  const std::string temporary = path + ".tmp";
  const auto failed = [&path](const std::string& reason) {
    return std::unexpected("Failed to write metrics file '" + document::escape_control_bytes(path) +
                           "': " + reason);
  };
  {
    std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) return failed("cannot open '" + document::escape_control_bytes(temporary) + "'");
    out << text;
    out.flush();
    if (!out) return failed("cannot write '" + document::escape_control_bytes(temporary) + "'");
  }
  // The block above has closed the stream by now; Windows would refuse to rename a file still
  // open.
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    // Copied first, because the removal below overwrites `error`.
    const std::string reason = error.message();
    std::filesystem::remove(temporary, error);
    return failed(reason);
  }
  return {};
}

}  // namespace qv::service
