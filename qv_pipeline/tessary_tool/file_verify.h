#pragma once

// Reading one file of the store whole and checking it: footer and schema,
// every page of every column, row counts, the statistics of each page and
// column chunk against the values read, and the order of a merged file's
// rows.

#include <cstdint>
#include <expected>
#include <string>

namespace qv::tessary_tool {

struct VerifiedFile {
  std::uint64_t rows = 0;
  std::size_t row_groups = 0;
};

// What is wrong comes back as "damaged file '<path>': <reason>", or as the
// system's own message when the file cannot be read at all.
[[nodiscard]] std::expected<VerifiedFile, std::string> verify_file(const std::string& path);

}  // namespace qv::tessary_tool
