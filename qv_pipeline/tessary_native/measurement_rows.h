#pragma once

// The long-format measurement table: one row per member of the JSON data.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tessary {

// The per-member columns; run_time, pipeline_id and pipeline_label are the
// same for every row of a call and live in MeasurementTable.
struct MeasurementRow {
  std::string name;
  std::optional<double> value;              // numbers, and booleans as 1.0 / 0.0
  std::optional<std::string> value_text;    // strings, or compact JSON of objects and arrays
  std::optional<std::int64_t> source_time;  // microseconds, UTC
  std::optional<std::string> status;
};

struct MeasurementTable {
  std::int64_t run_time = 0;  // microseconds, UTC
  std::string pipeline_id;
  std::optional<std::string> pipeline_label;
  std::vector<MeasurementRow> rows;
};

// Rows of a JSON object (members in document order) or of an array of JSON
// objects (one after the other). A member whose value is an object with
// "value", "sourceTimestamp" and "statusCode" is a read value with its
// metadata. The message names what is wrong with the text otherwise.
[[nodiscard]] std::expected<std::vector<MeasurementRow>, std::string> measurement_rows(
    std::string_view data);

}  // namespace qv::tessary
