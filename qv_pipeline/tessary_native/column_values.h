#pragma once

// One column's values as a data page holds them, with the statistics the
// column chunk reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_native/parquet_schema.h"

namespace qv::tessary {

struct ColumnValues {
  ColumnSpec spec;
  bool keep_plain = true;  // false: statistics and levels only
  std::int64_t row_count = 0;
  std::vector<std::uint8_t> levels;  // one per row (1 = value, 0 = null); optional columns only
  std::vector<std::uint8_t> plain;   // the present values, PLAIN-encoded
  std::int64_t null_count = 0;
  std::int64_t nan_count = 0;
  std::optional<std::int64_t> min_int, max_int;
  std::optional<double> min_double, max_double;  // NaN never enters these
  std::optional<std::string> min_bytes, max_bytes;
};

// Statistics as the format stores them: min and max PLAIN-encoded, byte
// arrays without their length prefix; nan_count only for doubles.
struct ColumnStatistics {
  std::int64_t null_count = 0;
  std::optional<std::string> min_value, max_value;
  std::optional<std::int64_t> nan_count;
};

[[nodiscard]] ColumnValues empty_column(const ColumnSpec& spec, bool keep_plain = true);

// Appends one row; nullopt is a null and only valid for optional columns
// (the caller's table guarantees that for required ones).
void add_int64(ColumnValues& column, std::optional<std::int64_t> value);
void add_double(ColumnValues& column, std::optional<double> value);
void add_bytes(ColumnValues& column, std::optional<std::string_view> value);

[[nodiscard]] ColumnStatistics statistics_of(const ColumnValues& column);

}  // namespace qv::tessary
