#include "tessary_native/definition_levels.h"

#include <cstddef>

namespace qv::tessary {
namespace {

// An RLE run is worth starting only from this length: shorter runs cost no
// more bit-packed, and bit-packed runs must hold whole groups of 8.
constexpr std::size_t kMinRleRun = 8;

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void append_rle_run(std::vector<std::uint8_t>& out, std::size_t count, std::uint8_t level) {
  append_varint(out, static_cast<std::uint64_t>(count) << 1);
  out.push_back(level);  // bit width 1 rounds up to one byte
}

// Levels [begin, end) as one bit-packed run, least significant bit first.
void append_bit_packed(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& levels,
                       std::size_t begin, std::size_t end) {
  if (begin == end) return;
  const std::size_t groups = (end - begin + 7) / 8;
  append_varint(out, (static_cast<std::uint64_t>(groups) << 1) | 1);
  for (std::size_t group = 0; group < groups; ++group) {
    std::uint8_t byte = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) {
      const std::size_t index = begin + group * 8 + bit;
      if (index < end && levels[index] != 0) byte |= static_cast<std::uint8_t>(1u << bit);
    }
    out.push_back(byte);
  }
}

std::size_t run_length(const std::vector<std::uint8_t>& levels, std::size_t start) {
  std::size_t end = start;
  while (end < levels.size() && levels[end] == levels[start]) ++end;
  return end - start;
}

}  // namespace

std::vector<std::uint8_t> encode_definition_levels(const std::vector<std::uint8_t>& levels) {
  std::vector<std::uint8_t> out;
  std::size_t packed_begin = 0;  // first level not yet written
  std::size_t i = 0;
  while (i < levels.size()) {
    const std::size_t run = run_length(levels, i);
    const std::size_t pending = i - packed_begin;
    if (run < kMinRleRun) {
      i += run;
      continue;
    }
    // Fill the pending bit-packed values up to a whole group from the run;
    // what is left of the run may still be long enough for an RLE run.
    const std::size_t fill = (8 - pending % 8) % 8;
    if (run - fill < kMinRleRun) {
      i += run;
      continue;
    }
    append_bit_packed(out, levels, packed_begin, i + fill);
    append_rle_run(out, run - fill, levels[i]);
    i += run;
    packed_begin = i;
  }
  append_bit_packed(out, levels, packed_begin, levels.size());
  return out;
}

}  // namespace qv::tessary
