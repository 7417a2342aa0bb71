#include "json_scalar.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv::steps {
namespace {

using nlohmann::json;

constexpr std::string_view kStep = "JsonScalarToDoubleStep";

std::string failure(std::string_view detail) {
  return std::string(kStep) + ": " + std::string(detail);
}

std::string member_failure(std::string_view member, std::string_view detail) {
  return std::string(kStep) + " [member '" + std::string(member) + "']: " + std::string(detail);
}

std::string member_names(const json& object) {
  std::string names;
  for (const auto& [name, value] : object.items()) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// OPC UA status codes carry their severity in the top two bits; 0b10 is Bad.
std::expected<void, std::string> check_status(const json& status) {
  if (status.is_string()) {
    const std::string name = status.get<std::string>();
    if (name.starts_with("Bad")) return std::unexpected("status is " + name);
    return {};
  }
  if (status.is_number_unsigned() || status.is_number_integer()) {
    const auto code = static_cast<std::uint32_t>(status.get<std::int64_t>());
    if ((code & 0xC0000000u) == 0x80000000u)
      return std::unexpected("status is Bad (code " + std::to_string(code) + ")");
  }
  return {};
}

// The reader writes a 64-bit integer beyond 2^53 as decimal text, since a
// JSON number would lose digits on the way; a double loses them here instead
// (it keeps 53 bits: the nearest double is taken).
std::optional<double> wide_integer_of(std::string_view text) {
  const std::size_t digits = text.starts_with('-') ? 1 : 0;
  if (digits == text.size()) return std::nullopt;
  for (char c : text.substr(digits))
    if (c < '0' || c > '9') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `integer_text` allows the reader's decimal text of a 64-bit integer.
std::expected<double, std::string> number_of(const json& value, bool integer_text) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_null()) return std::unexpected(std::string("value is null"));
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (integer_text) {
      if (std::optional<double> number = wide_integer_of(text)) return *number;
    }
    // Other numbers in text are refused: a server that sends text sends a
    // string variable, and guessing would hide a wrongly chosen node.
    return std::unexpected("value is a string (" + value.dump() + "), not a number");
  }
  return std::unexpected(std::string("value is ") + (value.is_array() ? "an array" : "an object") +
                         ", not a number");
}

// Whether the reader's entry says it holds a 64-bit integer.
bool holds_wide_integer(const json& entry) {
  auto type = entry.find("dataType");
  return type != entry.end() && type->is_string() && (*type == "Int64" || *type == "UInt64");
}

std::expected<double, std::string> scalar_of_member(const json& entry) {
  if (!entry.is_object()) return number_of(entry, false);
  if (auto status = entry.find("statusCode"); status != entry.end()) {
    if (auto checked = check_status(*status); !checked) return std::unexpected(checked.error());
  }
  auto value = entry.find("value");
  if (value == entry.end()) return std::unexpected(std::string("member has no \"value\""));
  return number_of(*value, holds_wide_integer(entry));
}

}  // namespace

std::expected<double, std::string> extract_json_scalar(std::string_view text,
                                                       std::string_view member) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(failure(std::string("input is not valid JSON: ") + e.what()));
  }
  if (!document.is_object()) return std::unexpected(failure("input is not a JSON object"));

  std::string name(member);
  if (name.empty()) {
    if (document.empty()) return std::unexpected(failure("input object has no members"));
    if (document.size() > 1)
      return std::unexpected(failure("input object has " + std::to_string(document.size()) +
                                     " members (" + member_names(document) +
                                     "); set parameter 'member' to one of them"));
    name = document.begin().key();
  }
  auto entry = document.find(name);
  if (entry == document.end())
    return std::unexpected(member_failure(
        name, "no such member in the input (members: " + member_names(document) + ")"));
  auto scalar = scalar_of_member(*entry);
  if (!scalar) return std::unexpected(member_failure(name, scalar.error()));
  return *scalar;
}

}  // namespace qv::steps
