/*
 * Copies text into fixed-size buffers with a closing zero byte, either cut short with a mark or
 * all or nothing; a null or zero-sized buffer is left alone.
 */
#include "tessary_native/result_text.h"

#include <cstring>

namespace qv::tessary {
namespace {

constexpr std::string_view kCutMark = "...";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t boundary_before(std::string_view text, std::size_t limit) {
  // Steps back while the first dropped byte continues a character: with a two-byte character at
  // bytes 4 and 5, a limit of 5 becomes 4.
  std::size_t end = limit;
  while (end > 0 && end < text.size() && is_continuation_byte(text[end])) --end;
  return end;
}

}  // namespace

void copy_text(char* buffer, std::size_t capacity, std::string_view text) noexcept {
  if (buffer == nullptr || capacity == 0) return;
  if (text.size() < capacity) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return;
  }
  // Up to 3 bytes cannot hold the mark and the zero byte, so the text is left empty.
  if (capacity <= kCutMark.size()) {
    buffer[0] = '\0';
    return;
  }
  // Leaves room for both: a capacity of 10 keeps at most 6 bytes of text.
  const std::size_t kept = boundary_before(text, capacity - 1 - kCutMark.size());
  std::memcpy(buffer, text.data(), kept);
  std::memcpy(buffer + kept, kCutMark.data(), kCutMark.size());
  buffer[kept + kCutMark.size()] = '\0';
}

void copy_whole_text(char* buffer, std::size_t capacity, std::string_view text) noexcept {
  if (buffer == nullptr || capacity == 0) return;
  if (text.size() >= capacity) {
    buffer[0] = '\0';
    return;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

}  // namespace qv::tessary
