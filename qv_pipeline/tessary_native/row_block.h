#pragma once

// Rows of the measurement table held column by column, as the encoder takes
// them and merging moves them: compact (texts back to back, nulls as a flag)
// so that large merges stay small in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_native/measurement_rows.h"

namespace qv::tessary {

// values[i] means nothing where present[i] is 0.
template <typename T>
struct FixedColumn {
  std::vector<T> values;
  std::vector<std::uint8_t> present;
};

// Row i's text is bytes[start(i), ends[i]), start(i) = ends[i - 1] or 0.
struct TextColumn {
  std::string bytes;
  std::vector<std::uint64_t> ends;
  std::vector<std::uint8_t> present;
};

struct RowBlock {
  FixedColumn<std::int64_t> run_time;
  TextColumn pipeline_id;
  TextColumn pipeline_label;
  TextColumn name;
  FixedColumn<double> value;
  TextColumn value_text;
  FixedColumn<std::int64_t> source_time;
  TextColumn status;
};

// Calls visit with the block's column number `column` (0 to 7, in the
// table's order; a larger number is the last); `Block` may be const.
template <typename Block, typename Visit>
auto visit_column(Block& block, std::size_t column, Visit visit) {
  switch (column) {
    case 0:
      return visit(block.run_time);
    case 1:
      return visit(block.pipeline_id);
    case 2:
      return visit(block.pipeline_label);
    case 3:
      return visit(block.name);
    case 4:
      return visit(block.value);
    case 5:
      return visit(block.value_text);
    case 6:
      return visit(block.source_time);
    default:
      return visit(block.status);
  }
}

[[nodiscard]] std::size_t row_count(const RowBlock& block);

// Bytes the block holds, for deciding when to write it out.
[[nodiscard]] std::size_t memory_bytes(const RowBlock& block);

[[nodiscard]] inline std::string_view text_at(const TextColumn& column, std::size_t row) {
  const std::uint64_t start = row == 0 ? 0 : column.ends[row - 1];
  return std::string_view(column.bytes).substr(start, column.ends[row] - start);
}

template <typename T>
void append_value(FixedColumn<T>& column, std::optional<T> value) {
  column.values.push_back(value.value_or(T{}));
  column.present.push_back(value.has_value() ? 1 : 0);
}

void append_text(TextColumn& column, std::optional<std::string_view> text);

// Copies one row of `from` to the end of `to`.
void append_row(RowBlock& to, const RowBlock& from, std::size_t row);

// The rows of one call, in document order.
[[nodiscard]] RowBlock block_of(const MeasurementTable& table);

// Whether row a of x sorts before row b of y: by name (bytes as unsigned),
// then run time. Rows that tie are equal.
[[nodiscard]] bool row_less(const RowBlock& x, std::size_t a, const RowBlock& y, std::size_t b);

// The block's row numbers in sorted order; rows that tie keep their order.
[[nodiscard]] std::vector<std::uint32_t> sorted_order(const RowBlock& block);

// Row numbers 0..n-1: the block in its own order.
[[nodiscard]] std::vector<std::uint32_t> natural_order(const RowBlock& block);

}  // namespace qv::tessary
