/*
 * Reads C++ values out of JSON-LD members, which may be bare or wrapped in an "@value" object. The
 * optional readers return nothing for a value of the wrong type, and the list readers treat a
 * single value like a list of one. Numbers in strings go through parse_number_prefix, which strips
 * space and sign before from_chars reads the digits.
 */
#include "catalog/value_readers.h"

#include <charconv>
#include <system_error>

namespace qv::catalog {
namespace {

using document::Json;

// A literal's value: the "@value" member of an object, else the value itself.
const Json& literal_of(const Json& value) {
  const Json* literal = document::find_member(value, "@value");
  return literal != nullptr ? *literal : value;
}

// White space as the C locale's isspace sees it.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An unsigned number at the start of the text; from_chars never looks at the
// locale, which is why it is used instead of strtod.
std::optional<double> parse_unsigned_number(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  double value = 0.0;
  std::chars_format format = std::chars_format::general;
  // from_chars accepts no "0x", so the prefix is skipped once a hex digit is known to follow:
  // "0x1.8" gives 1.5. "0xg" stays in the general format and gives 0 from its leading zero.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      (is_hex_digit(text[2]) || (text[2] == '.' && text.size() > 3 && is_hex_digit(text[3])))) {
    first += 2;
    format = std::chars_format::hex;
  }
  auto [end, error] = std::from_chars(first, last, value, format);
  // A value out of double's range, such as "1e999", gives nothing instead of infinity. end is not
  // compared with last, so trailing text is allowed.
  if (error != std::errc{} || end == first) return std::nullopt;
  return value;
}

}  // namespace

// Elements without "@id" are skipped, but an "@id" that is not a string makes get() throw the
// library's type_error.
std::vector<std::string> read_reference_list(const Json& value) {
  std::vector<std::string> references;
  auto add = [&references](const Json& element) {
    const Json* id = document::find_member(element, "@id");
    if (id != nullptr) references.push_back(id->get<std::string>());
  };
  if (value.is_array()) {
    for (const Json& element : value) add(element);
  } else {
    add(value);
  }
  return references;
}

// Only JSON integers count: 3.0 and "3" both give nothing, though read_optional_double accepts
// them.
std::optional<std::int32_t> read_optional_int(const Json& value) {
  const Json& literal = literal_of(value);
  if (literal.is_number_unsigned()) return static_cast<std::int32_t>(literal.get<std::uint64_t>());
  if (literal.is_number_integer()) return static_cast<std::int32_t>(literal.get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> read_optional_bool(const Json& value) {
  const Json& literal = literal_of(value);
  if (literal.is_boolean()) return literal.get<bool>();
  return std::nullopt;
}

std::optional<double> read_optional_double(const Json& value) {
  const Json& literal = literal_of(value);
  if (literal.is_number()) return literal.get<double>();
  if (literal.is_string()) return parse_number_prefix(literal.get_ref<const std::string&>());
  return std::nullopt;
}

// " -12.5kg" gives -12.5, "-0x10" gives -16, and "" or "kg" gives nothing.
std::optional<double> parse_number_prefix(std::string_view text) {
  while (!text.empty() && is_c_space(text.front())) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign only: "+-1" is no number.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto number = parse_unsigned_number(text);
  if (!number) return std::nullopt;
  return negative ? -*number : *number;
}

// Elements that are not strings are dropped silently, so the result can be shorter than the array.
std::vector<std::string> read_text_list(const Json& value) {
  std::vector<std::string> texts;
  auto add = [&texts](const Json& element) {
    const Json& literal = literal_of(element);
    if (literal.is_string()) texts.push_back(literal.get<std::string>());
  };
  if (value.is_array()) {
    for (const Json& element : value) add(element);
  } else {
    add(value);
  }
  return texts;
}

// Both sides are expanded before comparing, so a prefixed name matches the full IRI it stands for.
bool has_type(const document::PrefixMap& prefixes, const Json& type_value,
              std::string_view type_text) {
  const std::string wanted = document::expand_iri(prefixes, type_text);
  auto names_type = [&](const Json& element) {
    return element.is_string() &&
           document::expand_iri(prefixes, element.get_ref<const std::string&>()) == wanted;
  };
  if (type_value.is_string()) return names_type(type_value);
  if (!type_value.is_array()) return false;
  for (const Json& element : type_value)
    if (names_type(element)) return true;
  return false;
}

}  // namespace qv::catalog
