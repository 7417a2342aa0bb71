/*
 * Encodes integers of a fixed bit width as a mix of repeated runs and bit-packed groups, and
 * decodes them again. Each run starts with a varint header whose lowest bit tells the kinds apart:
 * 0 for one repeated value, with the count above it, and 1 for packed values, with the number of
 * groups of 8 above it. encode lets short runs pile up and writes them packed when a long run or
 * the end arrives. decode_hybrid needs the number of values from its caller, because zero padding
 * in the last group looks like values.
 */
#include "tessary_native/rle_hybrid.h"

#include <algorithm>

namespace qv::tessary {
namespace {

// An RLE run is worth starting only from this length: shorter runs cost no
// more bit-packed, and bit-packed runs must hold whole groups of 8.
constexpr std::size_t kMinRleRun = 8;

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Rounds up to whole bytes: width 9 takes 2 bytes, width 0 none.
int value_bytes(int bit_width) { return (bit_width + 7) / 8; }

// Ten times the value 3 at width 2 gives the header 20 and one byte 3.
void append_rle_run(std::vector<std::uint8_t>& out, std::size_t count, std::uint32_t value,
                    int bit_width) {
  append_varint(out, static_cast<std::uint64_t>(count) << 1);
  for (int i = 0; i < value_bytes(bit_width); ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Values [begin, end) as one bit-packed run, least significant bit first.
template <typename T>
void append_bit_packed(std::vector<std::uint8_t>& out, std::span<const T> values, std::size_t begin,
                       std::size_t end, int bit_width) {
  if (begin == end) return;
  // Ten values make 2 groups; at width 3 that is the header 5 and 6 bytes, with the last 6 places
  // left zero.
  const std::size_t groups = (end - begin + 7) / 8;
  append_varint(out, (static_cast<std::uint64_t>(groups) << 1) | 1);
  const std::size_t first_byte = out.size();
  // The new bytes start as zeros, so the loop only has to set the one bits and can skip zero
  // values.
  out.resize(first_byte + groups * static_cast<std::size_t>(bit_width), 0);
  std::size_t bit = 0;
  for (std::size_t i = begin; i < begin + groups * 8; ++i, bit += bit_width) {
    const std::uint64_t value = i < end ? values[i] : 0;
    if (value == 0) continue;
    for (int b = 0; b < bit_width; ++b) {
      if ((value >> b) & 1) {
        out[first_byte + (bit + b) / 8] |= static_cast<std::uint8_t>(1u << ((bit + b) % 8));
      }
    }
  }
}

template <typename T>
std::size_t run_length(std::span<const T> values, std::size_t start) {
  std::size_t end = start;
  while (end < values.size() && values[end] == values[start]) ++end;
  return end - start;
}

template <typename T>
std::vector<std::uint8_t> encode(std::span<const T> values, int bit_width) {
  std::vector<std::uint8_t> out;
  std::size_t packed_begin = 0;  // first value not yet written
  std::size_t i = 0;
  while (i < values.size()) {
    const std::size_t run = run_length(values, i);
    const std::size_t pending = i - packed_begin;
    // packed_begin stays where it is, so a short run simply joins the values waiting to be packed.
    if (run < kMinRleRun) {
      i += run;
      continue;
    }
    // Fill the pending bit-packed values up to a whole group from the run;
    // what is left of the run may still be long enough for an RLE run.
    const std::size_t fill = (8 - pending % 8) % 8;
    // The run is at least 8 and fill at most 7, so the subtraction cannot wrap. With 3 values
    // pending, fill is 5: a run of 12 leaves 7 and is packed with the rest, a run of 13 leaves 8
    // and becomes an RLE run.
    if (run - fill < kMinRleRun) {
      i += run;
      continue;
    }
    // Together with the fill these are whole groups. Padding here would be decoded as extra zeros
    // in the middle of the values.
    append_bit_packed(out, values, packed_begin, i + fill, bit_width);
    append_rle_run(out, run - fill, values[i], bit_width);
    i += run;
    packed_begin = i;
  }
  // Only this last packed run may need padding; nothing is written when the values ended in an RLE
  // run.
  append_bit_packed(out, values, packed_begin, values.size(), bit_width);
  return out;
}

struct ByteReader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  // Returns false when the bytes run out, or when a tenth byte still asks for more.
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= bytes.size()) return false;
      const std::uint8_t byte = bytes[pos++];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
};

std::string truncated() { return "the encoded values end early"; }

}  // namespace

int bit_width_of(std::uint32_t max_value) {
  int width = 0;
  while (max_value != 0) {
    ++width;
    max_value >>= 1;
  }
  return width;
}

std::vector<std::uint8_t> encode_hybrid(std::span<const std::uint32_t> values, int bit_width) {
  return encode(values, bit_width);
}

std::vector<std::uint8_t> encode_hybrid(std::span<const std::uint8_t> values, int bit_width) {
  return encode(values, bit_width);
}

std::expected<std::vector<std::uint32_t>, std::string> decode_hybrid(
    std::span<const std::uint8_t> bytes, int bit_width, std::size_t count) {
  if (bit_width < 0 || bit_width > 32) {
    return std::unexpected("bit width " + std::to_string(bit_width) + " is over 32");
  }
  std::vector<std::uint32_t> values;
  // Not reserved from `count`: a damaged header could claim billions.
  values.reserve(std::min<std::size_t>(count, 1u << 16));
  ByteReader in{bytes};
  // A repeated value is stored in whole bytes and may carry bits above the width: at width 3 a
  // byte 0x0F is read as 7.
  const std::uint64_t mask = bit_width == 32 ? 0xFFFFFFFFull : (1ull << bit_width) - 1;
  while (values.size() < count) {
    std::uint64_t header = 0;
    if (!in.varint(header)) return std::unexpected(truncated());
    const std::uint64_t length = header >> 1;
    // With empty runs refused, each pass of the loop adds at least one value.
    if (length == 0) return std::unexpected(std::string("the encoded values hold an empty run"));
    if ((header & 1) == 0) {
      std::uint64_t value = 0;
      const int width_bytes = value_bytes(bit_width);
      if (in.bytes.size() - in.pos < static_cast<std::size_t>(width_bytes)) {
        return std::unexpected(truncated());
      }
      for (int i = 0; i < width_bytes; ++i) value |= std::uint64_t(in.bytes[in.pos++]) << (8 * i);
      // A run may claim more than is wanted, so it is cut to the values still missing.
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, count - values.size()));
      values.insert(values.end(), take, static_cast<std::uint32_t>(value & mask));
      continue;
    }
    // Bit-packed: length groups of 8 values, bit_width bytes per group.
    const std::size_t left = in.bytes.size() - in.pos;
    // Divides because a damaged length times the width could overflow. With 10 bytes left at width
    // 3, at most 3 groups pass; this also keeps the reads below inside the bytes.
    if (bit_width > 0 && length > left / static_cast<std::size_t>(bit_width)) {
      return std::unexpected(truncated());
    }
    const std::size_t group_bytes = static_cast<std::size_t>(length) * bit_width;
    const std::uint8_t* data = in.bytes.data() + in.pos;
    // Width 0 packs nothing, so only the values still wanted are counted.
    const std::size_t packed = static_cast<std::size_t>(std::min<std::uint64_t>(length, count)) * 8;
    // Stopping at count drops the padding of the last group.
    for (std::size_t i = 0; i < packed && values.size() < count; ++i) {
      std::uint64_t value = 0;
      const std::size_t first_bit = i * static_cast<std::size_t>(bit_width);
      for (int b = 0; b < bit_width; ++b) {
        const std::size_t at = first_bit + b;
        value |= static_cast<std::uint64_t>((data[at / 8] >> (at % 8)) & 1) << b;
      }
      values.push_back(static_cast<std::uint32_t>(value));
    }
    in.pos += group_bytes;
  }
  return values;
}

}  // namespace qv::tessary
