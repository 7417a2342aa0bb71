#pragma once

// Decoding one column chunk's pages back into a block's column: the
// counterpart of column_chunk.h, for every page layout the store has written.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "tessary_native/parquet_footer.h"
#include "tessary_native/row_block.h"

namespace qv::tessary {

struct ChunkLayout {
  std::size_t column = 0;  // position in kMeasurementColumns
  std::int32_t codec = 0;
  bool optional = false;  // definition levels precede the values
  std::int64_t num_values = 0;
};

using PageCallback =
    std::function<void(const StoredPageHeader& page, std::size_t first_row, std::size_t rows)>;

// Appends the chunk's values (the bytes from its first page to its end) to
// the block's column. The message says what is damaged, without the file.
[[nodiscard]] std::expected<void, std::string> decode_column_chunk(
    std::span<const std::uint8_t> bytes, const ChunkLayout& layout, RowBlock& block,
    const PageCallback& on_page);

}  // namespace qv::tessary
