#pragma once

// One column of a row group as Parquet pages: a dictionary page where that
// is smaller than the plain values (repetitive texts: ids, labels, names,
// status codes), then data pages of at most kRowsPerPage rows, each carrying
// the statistics of its own rows.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tessary_native/parquet_metadata.h"
#include "tessary_native/row_block.h"

namespace qv::tessary {

// A merged file's row group (kRowsPerGroup) fits one page: zstd then sees a
// name's run times beside the same times of the next name.
inline constexpr std::size_t kRowsPerPage = 122880;

struct EncodedChunk {
  std::vector<std::uint8_t> bytes;
  ColumnChunkMetadata metadata;
};

// The rows `order` of column `column` (position in kMeasurementColumns),
// placed at `file_offset` of the file. Fails only when a page outgrows the
// format's 32-bit sizes or compression fails.
[[nodiscard]] std::expected<EncodedChunk, std::string> encode_column_chunk(
    const RowBlock& block, std::size_t column, std::span<const std::uint32_t> order,
    std::int64_t file_offset);

// The statistics a writer stores for rows [first, first + count) of the
// column: what a reader checks stored statistics against.
[[nodiscard]] ColumnStatistics statistics_of_rows(const RowBlock& block, std::size_t column,
                                                  std::size_t first, std::size_t count);

}  // namespace qv::tessary
