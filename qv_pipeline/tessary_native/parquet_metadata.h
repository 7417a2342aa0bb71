#pragma once

// The Thrift structures of a Parquet file that the store writes (page headers
// and footer), reduced to the fields it fills, and their compact encoding.
// Field ids follow the format's parquet.thrift.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessary_native/column_values.h"
#include "tessary_native/parquet_schema.h"

namespace qv::tessary {

struct DataPageHeader {
  std::int32_t uncompressed_size = 0;  // page body before compression
  std::int32_t compressed_size = 0;    // page body as stored
  std::int32_t num_values = 0;         // rows, nulls included
  Encoding encoding = Encoding::kPlain;
  std::optional<ColumnStatistics> statistics;  // of this page's rows
};

struct DictionaryPageHeader {
  std::int32_t uncompressed_size = 0;
  std::int32_t compressed_size = 0;
  std::int32_t num_values = 0;  // dictionary entries
};

struct ColumnChunkMetadata {
  ColumnSpec spec;
  Codec codec = Codec::kUncompressed;
  bool dictionary = false;  // a dictionary page, data pages RLE_DICTIONARY
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;  // page headers + bodies before compression
  std::int64_t total_compressed_size = 0;    // page headers + bodies as stored
  std::int64_t data_page_offset = 0;
  std::int64_t dictionary_page_offset = 0;  // when dictionary
  ColumnStatistics statistics;
};

struct RowGroupMetadata {
  std::vector<ColumnChunkMetadata> columns;  // one chunk per column
  std::int64_t num_rows = 0;
  bool sorted = false;  // by name, then run_time
};

struct FileMetadata {
  std::int64_t num_rows = 0;
  std::vector<RowGroupMetadata> row_groups;
  std::vector<std::pair<std::string, std::string>> key_values;
  std::string created_by;
};

[[nodiscard]] std::vector<std::uint8_t> encode_page_header(const DataPageHeader& header);
[[nodiscard]] std::vector<std::uint8_t> encode_dictionary_page_header(
    const DictionaryPageHeader& header);
[[nodiscard]] std::vector<std::uint8_t> encode_file_metadata(const FileMetadata& metadata);

}  // namespace qv::tessary
