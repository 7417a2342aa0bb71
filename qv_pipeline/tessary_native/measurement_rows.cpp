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

// Deeper data is refused while it is parsed, as the engine's pipeline reader
// refuses deeper documents: writing a value back out as text recurses once a
// level, and a step's output can nest as deep as it likes.
constexpr std::size_t kMaxDataDepth = 512;

// Builds the value with the library's own tree builder, which does not
// recurse, stopping at the first level beyond kMaxDataDepth and keeping a
// syntax error as text instead of having it thrown.
class BoundedDom {
 public:
  explicit BoundedDom(Json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  // JSON text holds no binary values; the parser never calls this.
  bool binary(Json::binary_t&) { return false; }
  bool key(std::string& value) { return dom_.key(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("data is not valid JSON: ") + e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxDataDepth) return true;
    too_deep_ = true;
    error_ = "data is nested deeper than " + std::to_string(kMaxDataDepth) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

struct ParseFailure {
  std::string message;
  bool too_deep = false;
};

std::expected<Json, ParseFailure> parse_bounded(std::string_view data) {
  Json value;
  BoundedDom dom(value);
  try {
    if (Json::sax_parse(data.begin(), data.end(), &dom)) return value;
  } catch (const Json::exception& e) {
    return std::unexpected(ParseFailure{std::string("data is not valid JSON: ") + e.what()});
  }
  return std::unexpected(ParseFailure{dom.error(), dom.too_deep()});
}

std::expected<Json, std::string> parse_data(std::string_view data) {
  auto parsed = parse_bounded(data);
  if (parsed || parsed.error().too_deep) {
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::move(*parsed);
  }
  if (auto quoted = NonFiniteQuoter().quote(data)) {
    if (auto requoted = parse_bounded(*quoted)) return std::move(*requoted);
  }
  return std::unexpected(std::move(parsed.error().message));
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
