#pragma once

// The parts of a Parquet footer and page header that reading the store's own
// files needs, parsed from the Thrift compact protocol. Input is untrusted:
// a damaged file gives a message, never a crash.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::tessary {

// min and max as the format stores them (PLAIN bytes, no length prefix).
struct StoredStatistics {
  std::optional<std::int64_t> null_count;
  std::optional<std::string> min, max;
  std::optional<std::int64_t> nan_count;
};

struct StoredColumnChunk {
  std::string path;  // path_in_schema, joined with '.'
  std::int32_t type = -1;
  std::vector<std::int32_t> encodings;
  std::int32_t codec = 0;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;
  std::int64_t total_compressed_size = 0;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> dictionary_page_offset;
  std::optional<StoredStatistics> statistics;
  bool in_other_file = false;  // file_path set: the data lives elsewhere
};

struct StoredRowGroup {
  std::vector<StoredColumnChunk> columns;
  std::int64_t num_rows = 0;
};

struct StoredSchemaElement {
  std::string name;
  std::optional<std::int32_t> type;  // absent for groups (the root)
  std::int32_t repetition = 0;
  std::int32_t num_children = 0;
};

struct ParquetFooter {
  std::int32_t version = 0;
  std::vector<StoredSchemaElement> schema;  // the root first, then the columns
  std::int64_t num_rows = 0;
  std::vector<StoredRowGroup> row_groups;
  std::vector<std::pair<std::string, std::string>> key_values;
  std::string created_by;
};

[[nodiscard]] std::expected<ParquetFooter, std::string> parse_footer(
    std::span<const std::uint8_t> bytes);

// The value stored under the key, if any.
[[nodiscard]] std::optional<std::string> key_value(const ParquetFooter& footer,
                                                   std::string_view key);

struct StoredPageHeader {
  std::int32_t type = -1;
  std::int32_t uncompressed_size = 0;
  std::int32_t compressed_size = 0;
  std::int32_t num_values = 0;  // data page: rows; dictionary page: entries
  std::int32_t encoding = 0;
  std::optional<StoredStatistics> statistics;  // data pages only
  std::size_t header_size = 0;                 // bytes of the header itself
};

// The header at the start of `bytes`.
[[nodiscard]] std::expected<StoredPageHeader, std::string> parse_page_header(
    std::span<const std::uint8_t> bytes);

}  // namespace qv::tessary
