#include "tessary_native/measurement_rows.h"

#include <nlohmann/json.hpp>

#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

// ordered_json keeps members in the order the producer wrote them, so rows
// follow the document rather than an alphabetical sort.
using Json = nlohmann::ordered_json;

// The JSON library reports malformed text by throwing; catch it here.
std::expected<Json, std::string> parse_data(std::string_view data) {
  try {
    return Json::parse(data);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("data is not valid JSON: ") + e.what());
  }
}

bool is_read_value(const Json& value) {
  return value.is_object() && value.contains("value") && value.contains("sourceTimestamp") &&
         value.contains("statusCode");
}

void set_value_columns(MeasurementRow& row, const Json& value) {
  if (value.is_boolean()) {
    row.value = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    row.value = value.get<double>();
  } else if (value.is_string()) {
    row.value_text = value.get<std::string>();
  } else if (value.is_structured()) {
    row.value_text = value.dump();
  }
}

// A status code is normally its name ("Good"); a numeric code is kept as its text.
std::optional<std::string> status_text(const Json& status) {
  if (status.is_null()) return std::nullopt;
  if (status.is_string()) return status.get<std::string>();
  return status.dump();
}

MeasurementRow row_of(const std::string& name, const Json& value) {
  MeasurementRow row{name, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (!is_read_value(value)) {
    set_value_columns(row, value);
    return row;
  }
  set_value_columns(row, value.at("value"));
  const Json& source_time = value.at("sourceTimestamp");
  if (source_time.is_string()) {
    row.source_time = parse_iso8601_micros(source_time.get<std::string>());
  }
  row.status = status_text(value.at("statusCode"));
  return row;
}

void append_rows(std::vector<MeasurementRow>& rows, const Json& object) {
  for (const auto& [name, value] : object.items()) rows.push_back(row_of(name, value));
}

}  // namespace

std::expected<std::vector<MeasurementRow>, std::string> measurement_rows(std::string_view data) {
  auto json = parse_data(data);
  if (!json) return std::unexpected(std::move(json.error()));
  std::vector<MeasurementRow> rows;
  if (json->is_object()) {
    append_rows(rows, *json);
    return rows;
  }
  if (!json->is_array()) {
    return std::unexpected("data must be a JSON object or an array of JSON objects, not " +
                           std::string(json->type_name()));
  }
  for (std::size_t i = 0; i < json->size(); ++i) {
    const Json& element = (*json)[i];
    if (!element.is_object()) {
      return std::unexpected("data array element " + std::to_string(i) +
                             " is not a JSON object but " + std::string(element.type_name()));
    }
    append_rows(rows, element);
  }
  return rows;
}

}  // namespace qv::tessary
