#include "json_scalar.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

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

std::expected<double, std::string> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_null()) return std::unexpected(std::string("value is null"));
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    // Numbers in text are refused: a server that sends text sends a string
    // variable, and guessing would hide a wrongly chosen node.
    return std::unexpected("value is a string (" + value.dump() + "), not a number");
  }
  return std::unexpected(std::string("value is ") + (value.is_array() ? "an array" : "an object") +
                         ", not a number");
}

std::expected<double, std::string> scalar_of_member(const json& entry) {
  if (!entry.is_object()) return number_of(entry);
  if (auto status = entry.find("statusCode"); status != entry.end()) {
    if (auto checked = check_status(*status); !checked) return std::unexpected(checked.error());
  }
  auto value = entry.find("value");
  if (value == entry.end()) return std::unexpected(std::string("member has no \"value\""));
  return number_of(*value);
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
