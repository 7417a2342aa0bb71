#pragma once

// Parquet files of the measurement table: row groups encoded one at a time,
// so a merge can write a large file without holding it whole, and the footer
// that ends the file.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessary_native/measurement_rows.h"
#include "tessary_native/parquet_metadata.h"
#include "tessary_native/row_block.h"

namespace qv::tessary {

// Writer name stored as the footer's created_by and in its key-value metadata.
inline constexpr const char* kCreatedBy = "qv_tessary_native version 1.1.0";

// What every file starts and ends with.
inline constexpr std::uint8_t kParquetMagic[4] = {'P', 'A', 'R', '1'};

struct EncodedRowGroup {
  std::vector<std::uint8_t> bytes;
  RowGroupMetadata metadata;
};

// The rows `order` of the block as one row group placed at `file_offset`.
// `sorted` records in the footer that they are ordered by name, then run_time.
[[nodiscard]] std::expected<EncodedRowGroup, std::string> encode_row_group(
    const RowBlock& block, std::span<const std::uint32_t> order, bool sorted,
    std::int64_t file_offset);

// The footer, its length and the closing magic.
[[nodiscard]] std::vector<std::uint8_t> encode_footer(const FileMetadata& metadata);

// Key-value metadata every file carries: the writer and the layout version.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> base_key_values(
    std::int32_t layout_version);

// The whole file of one call, "PAR1" to "PAR1", rows in document order. The
// layout version is recorded in the key-value metadata. Fails only when a
// page outgrows the format's 32-bit sizes or compression fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_measurement_file(
    const MeasurementTable& table, std::int32_t layout_version);

}  // namespace qv::tessary
