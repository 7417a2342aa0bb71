/*
 * Collects the values of one column, row by row, with what a page needs: definition levels, PLAIN
 * bytes if wanted, and running bounds and counts. A column starts empty, takes each row through
 * the add function for its type, and is then turned into statistics. Every add records presence
 * first and stops there for a null, so nulls reach the levels and counts but not the values or
 * bounds.
 */
#include "tessary_native/column_values.h"

#include <cmath>
#include <cstring>

namespace qv::tessary {
namespace {

// PLAIN is little-endian; copy byte by byte so the code is right on any host.
template <typename T>
void append_little_endian(std::vector<std::uint8_t>& out, T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  // Shifting takes the lowest byte first: a 32-bit 3 becomes 03 00 00 00.
  for (std::size_t i = 0; i < sizeof value; ++i) out.push_back(std::uint8_t(bits >> (8 * i)));
}

template <typename T>
std::string little_endian_text(T value) {
  std::vector<std::uint8_t> bytes;
  append_little_endian(bytes, value);
  return std::string(bytes.begin(), bytes.end());
}

// Returns whether the row has a value, after recording its level.
bool record_presence(ColumnValues& column, bool present) {
  ++column.row_count;
  if (column.spec.repetition == Repetition::kOptional) {
    column.levels.push_back(present ? 1 : 0);
  }
  if (!present) ++column.null_count;
  return present;
}

}  // namespace

// Without `keep_plain` the column serves only for levels, counts and bounds, and holds no encoded
// copy of the values.
ColumnValues empty_column(const ColumnSpec& spec, bool keep_plain) {
  ColumnValues column;
  column.spec = spec;
  column.keep_plain = keep_plain;
  return column;
}

void add_int64(ColumnValues& column, std::optional<std::int64_t> value) {
  if (!record_presence(column, value.has_value())) return;
  if (column.keep_plain) append_little_endian(column.plain, *value);
  if (!column.min_int || *value < *column.min_int) column.min_int = *value;
  if (!column.max_int || *value > *column.max_int) column.max_int = *value;
}

void add_double(ColumnValues& column, std::optional<double> value) {
  if (!record_presence(column, value.has_value())) return;
  if (column.keep_plain) append_little_endian(column.plain, *value);
  // NaN is written like other values but kept out of the bounds. As the first value it would
  // become both bounds and stay, since comparing with NaN is false.
  if (std::isnan(*value)) {
    ++column.nan_count;
    return;
  }
  if (!column.min_double || *value < *column.min_double) column.min_double = *value;
  if (!column.max_double || *value > *column.max_double) column.max_double = *value;
}

void add_bytes(ColumnValues& column, std::optional<std::string_view> value) {
  if (!record_presence(column, value.has_value())) return;
  // The length comes before the text: "ab" becomes 02 00 00 00 61 62.
  if (column.keep_plain) {
    append_little_endian(column.plain, static_cast<std::uint32_t>(value->size()));
    column.plain.insert(column.plain.end(), value->begin(), value->end());
  }
  // std::string compares char_traits<char>, which orders bytes as unsigned.
  if (!column.min_bytes || *value < *column.min_bytes) column.min_bytes = std::string(*value);
  if (!column.max_bytes || *value > *column.max_bytes) column.max_bytes = std::string(*value);
}

ColumnStatistics statistics_of(const ColumnValues& column) {
  ColumnStatistics stats;
  stats.null_count = column.null_count;
  switch (column.spec.type) {
    case PhysicalType::kInt64:
      // Both bounds are set by the first present value, so testing one is enough. With only nulls,
      // both stay unset.
      if (column.min_int) {
        stats.min_value = little_endian_text(*column.min_int);
        stats.max_value = little_endian_text(*column.max_int);
      }
      break;
    case PhysicalType::kDouble:
      // Set even if no bounds follow, as for a column holding nothing but NaN.
      stats.nan_count = column.nan_count;
      if (column.min_double) {
        // Readers may not know which zero a bound of zero stands for; the
        // format asks for -0.0 as a minimum and +0.0 as a maximum.
        const double min = *column.min_double == 0.0 ? -0.0 : *column.min_double;
        // Both zeros compare equal to 0.0, so a maximum of -0.0 also becomes +0.0; other bounds
        // pass unchanged.
        const double max = *column.max_double == 0.0 ? 0.0 : *column.max_double;
        stats.min_value = little_endian_text(min);
        stats.max_value = little_endian_text(max);
      }
      break;
    case PhysicalType::kByteArray:
      // The raw text without the length that PLAIN puts before it.
      stats.min_value = column.min_bytes;
      stats.max_value = column.max_bytes;
      break;
  }
  return stats;
}

}  // namespace qv::tessary
