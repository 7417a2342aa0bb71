#include "driver/number_text.h"

#include <charconv>
#include <cmath>

namespace qv::driver {
namespace {

// Skips the white space the C library's number readers skip, then one '+'
// (which from_chars does not accept itself).
std::string_view number_start(std::string_view text, bool& negative) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  text.remove_prefix(i);
  negative = !text.empty() && text.front() == '-';
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return {};
  }
  return text;
}

template <typename T>
std::optional<T> read_integer(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> read_unsigned32(std::string_view text) {
  bool negative = false;
  text = number_start(text, negative);
  if (negative) return std::nullopt;
  return read_integer<std::uint32_t>(text);
}

std::optional<std::int32_t> read_signed32(std::string_view text) {
  bool negative = false;
  text = number_start(text, negative);
  return read_integer<std::int32_t>(text);
}

std::optional<double> read_seconds(std::string_view text) {
  bool negative = false;
  text = number_start(text, negative);
  // Only digits or a point may begin the number: no "inf", "nan" or hex forms.
  if (text.empty()) return std::nullopt;
  std::size_t first = text.front() == '-' ? 1 : 0;
  if (first >= text.size() || !((text[first] >= '0' && text[first] <= '9') || text[first] == '.'))
    return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc{} || end == text.data() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace qv::driver
