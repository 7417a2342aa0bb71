/*
 * Holds measurement rows column by column and copies, compares and orders them by row index. A row
 * is the same index in every column, so whatever adds a row must append to each column, missing
 * values included. Text columns keep their bytes in one string, with an end offset per row.
 * Sorting yields a list of row indices and leaves the columns untouched.
 */
#include "tessary_native/row_block.h"

#include <algorithm>
#include <numeric>

namespace qv::tessary {
namespace {

// Keeps a missing text apart from an empty one. The view points into the caller's string, which
// must outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

template <typename T>
void copy_fixed(FixedColumn<T>& to, const FixedColumn<T>& from, std::size_t row) {
  to.values.push_back(from.values[row]);
  to.present.push_back(from.present[row]);
}

// The end offset is taken from the destination, as the source's offsets mean nothing there: a
// 3-byte text added to 5 bytes ends at 8.
void copy_row_text(TextColumn& to, const TextColumn& from, std::size_t row) {
  to.bytes.append(text_at(from, row));
  to.ends.push_back(to.bytes.size());
  to.present.push_back(from.present[row]);
}

// Counts capacity rather than size, since growing buffers reserve more than they fill.
std::size_t text_bytes(const TextColumn& column) {
  return column.bytes.capacity() + column.ends.capacity() * sizeof(std::uint64_t) +
         column.present.capacity();
}

template <typename T>
std::size_t fixed_bytes(const FixedColumn<T>& column) {
  return column.values.capacity() * sizeof(T) + column.present.capacity();
}

}  // namespace

std::size_t row_count(const RowBlock& block) { return block.run_time.values.size(); }

std::size_t memory_bytes(const RowBlock& block) {
  return fixed_bytes(block.run_time) + text_bytes(block.pipeline_id) +
         text_bytes(block.pipeline_label) + text_bytes(block.name) + fixed_bytes(block.value) +
         text_bytes(block.value_text) + fixed_bytes(block.source_time) + text_bytes(block.status);
}

// A missing text adds no bytes but still an end and a flag: "ab", missing, "" give ends 2, 2, 2
// and flags 1, 0, 1.
void append_text(TextColumn& column, std::optional<std::string_view> text) {
  if (text) column.bytes.append(*text);
  column.ends.push_back(column.bytes.size());
  column.present.push_back(text ? 1 : 0);
}

void append_row(RowBlock& to, const RowBlock& from, std::size_t row) {
  copy_fixed(to.run_time, from.run_time, row);
  copy_row_text(to.pipeline_id, from.pipeline_id, row);
  copy_row_text(to.pipeline_label, from.pipeline_label, row);
  copy_row_text(to.name, from.name, row);
  copy_fixed(to.value, from.value, row);
  copy_row_text(to.value_text, from.value_text, row);
  copy_fixed(to.source_time, from.source_time, row);
  copy_row_text(to.status, from.status, row);
}

// The table's run time and pipeline fields are repeated on every row, so a table without rows
// gives an empty block that keeps none of them.
RowBlock block_of(const MeasurementTable& table) {
  RowBlock block;
  for (const MeasurementRow& row : table.rows) {
    append_value(block.run_time, std::optional<std::int64_t>(table.run_time));
    append_text(block.pipeline_id, std::string_view(table.pipeline_id));
    append_text(block.pipeline_label, view_of(table.pipeline_label));
    append_text(block.name, std::string_view(row.name));
    append_value(block.value, row.value);
    append_text(block.value_text, view_of(row.value_text));
    append_value(block.source_time, row.source_time);
    append_text(block.status, view_of(row.status));
  }
  return block;
}

// Orders by name, then run time. Rows equal in both are not less either way round, as
// std::stable_sort requires. Taking two blocks lets rows of different blocks be compared.
bool row_less(const RowBlock& x, std::size_t a, const RowBlock& y, std::size_t b) {
  // std::string_view compares char_traits<char>, which orders bytes as unsigned.
  const int names = text_at(x.name, a).compare(text_at(y.name, b));
  if (names != 0) return names < 0;
  return x.run_time.values[a] < y.run_time.values[b];
}

// Entry k is the row that belongs at position k: names b, a, a with run times 1, 5, 3 give 2, 1,
// 0. Rows equal in name and run time keep their order.
std::vector<std::uint32_t> sorted_order(const RowBlock& block) {
  std::vector<std::uint32_t> order = natural_order(block);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return row_less(block, a, block, b); });
  return order;
}

// Indices are 32 bits wide, which bounds the rows a block may hold.
std::vector<std::uint32_t> natural_order(const RowBlock& block) {
  std::vector<std::uint32_t> order(row_count(block));
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

}  // namespace qv::tessary
