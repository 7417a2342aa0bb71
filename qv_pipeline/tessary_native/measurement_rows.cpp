#include "tessary_native/measurement_rows.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

// ordered_json keeps members in the order the producer wrote them, so rows
// follow the document rather than an alphabetical sort.
using Json = nlohmann::ordered_json;

// Writers that follow JavaScript or Python spell non-finite numbers as the
// bare words NaN, Infinity and -Infinity, which JSON lacks. Where a value
// stands (never as a key, never inside a string) they become the texts of the
// same spelling, which the value columns keep.
class NonFiniteQuoter {
 public:
  std::optional<std::string> quote(std::string_view data) {
    for (pos_ = 0; pos_ < data.size(); ++pos_) {
      const char c = data[pos_];
      if (in_string_) {
        out_ += c;
        if (c == '\\' && pos_ + 1 < data.size())
          out_ += data[++pos_];
        else if (c == '"')
          in_string_ = false;
        continue;
      }
      if (at_value() && replace_word(data)) continue;
      track(c);
      out_ += c;
    }
    if (!changed_) return std::nullopt;
    return std::move(out_);
  }

 private:
  bool at_value() const {
    if (last_ == ':' || last_ == '[') return true;
    return last_ == ',' && !containers_.empty() && containers_.back() == '[';
  }

  bool replace_word(std::string_view data) {
    static constexpr std::string_view kWords[] = {"-Infinity", "Infinity", "NaN"};
    for (std::string_view word : kWords) {
      const std::size_t end = pos_ + word.size();
      if (data.substr(pos_, word.size()) != word) continue;
      if (end < data.size() && std::isalnum(static_cast<unsigned char>(data[end]))) continue;
      out_ += '"';
      out_ += word;
      out_ += '"';
      pos_ = end - 1;
      last_ = '"';
      changed_ = true;
      return true;
    }
    return false;
  }

  void track(char c) {
    if (std::isspace(static_cast<unsigned char>(c))) return;
    if (c == '{' || c == '[') containers_.push_back(c);
    if ((c == '}' || c == ']') && !containers_.empty()) containers_.pop_back();
    if (c == '"') in_string_ = true;
    last_ = c;
  }

  std::string out_;
  std::string containers_;
  std::size_t pos_ = 0;
  char last_ = '\0';
  bool in_string_ = false;
  bool changed_ = false;
};

// The JSON library reports malformed text by throwing; catch it here.
std::expected<Json, std::string> parse_data(std::string_view data) {
  try {
    return Json::parse(data);
  } catch (const Json::exception& e) {
    const std::string message = std::string("data is not valid JSON: ") + e.what();
    if (auto quoted = NonFiniteQuoter().quote(data)) {
      try {
        return Json::parse(*quoted);
      } catch (const Json::exception&) {
      }
    }
    return std::unexpected(message);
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
