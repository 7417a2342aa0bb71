// Definition levels in the RLE / bit-packed hybrid: hand-computed encodings,
// and a decoder written from the format's description that must give back
// every level pattern.

#include "tessary_native/definition_levels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qv::tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeat(std::uint8_t level, std::size_t count) { return Bytes(count, level); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct LevelCase {
  const char* name;
  Bytes levels;
  Bytes encoded;
};

TEST(DefinitionLevels, HandComputedEncodings) {
  // An RLE run is the varint count << 1, then the level in one byte: 100 gives 200, so c8 01. A
  // packed run is groups << 1 | 1, then one byte per eight levels, first level in the lowest bit:
  // 1,0,1 gives 03 05. After three ones, five zeros fill the group; eight more make an RLE run,
  // but five more stay packed.
  const LevelCase cases[] = {
      {"no rows", {}, {}},
      {"eight values: one RLE run", repeat(1, 8), {0x10, 0x01}},
      {"long run: varint count", repeat(1, 100), {0xc8, 0x01, 0x01}},
      {"all null", repeat(0, 9), {0x12, 0x00}},
      {"short mix: one padded bit-packed group", {1, 0, 1}, {0x03, 0x05}},
      {"run too short after filling the group stays packed",
       concat({repeat(1, 3), repeat(0, 10)}),
       {0x05, 0x07, 0x00}},
      {"group filled from the run, rest as RLE",
       concat({repeat(1, 3), repeat(0, 13)}),
       {0x03, 0x07, 0x10, 0x00}},
      {"RLE run then packed tail", concat({repeat(0, 8), {1, 0}}), {0x10, 0x00, 0x03, 0x01}},
      {"seven equal values are packed", repeat(1, 7), {0x03, 0x7f}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_definition_levels(c.levels), c.encoded);
  }
}

// Decodes `count` levels of bit width 1.
Bytes decode(const Bytes& encoded, std::size_t count) {
  Bytes levels;
  std::size_t pos = 0;
  while (levels.size() < count) {
    EXPECT_LT(pos, encoded.size()) << "runs end before " << count << " levels";
    // EXPECT_LT does not stop the function, so this break keeps a truncated encoding from making
    // at() throw.
    if (pos >= encoded.size()) break;
    std::uint64_t header = 0;
    // The header is a little-endian varint: seven bits per byte, and a clear top bit ends it.
    for (int shift = 0;; shift += 7) {
      const std::uint8_t byte = encoded.at(pos++);
      header |= std::uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (header & 1) {
      const std::size_t values = (header >> 1) * 8;
      for (std::size_t i = 0; i < values; ++i) {
        const std::uint8_t bit = (encoded.at(pos + i / 8) >> (i % 8)) & 1;
        // The last packed group is padded to eight values, so bits past count are dropped while
        // pos still moves over whole bytes.
        if (levels.size() < count) levels.push_back(bit);
      }
      pos += values / 8;
    } else {
      // An RLE run is not cut at count, so one that is too long shows up as a mismatch in the
      // caller's comparison.
      levels.insert(levels.end(), header >> 1, encoded.at(pos++));
    }
  }
  EXPECT_EQ(pos, encoded.size()) << "bytes left after the last level";
  return levels;
}

TEST(DefinitionLevels, DecodesBackForManyPatterns) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20);
  for (int round = 0; round < 300; ++round) {
    // Runs of random lengths, so both RLE and packed runs and every alignment occur.
    Bytes levels;
    const int runs = 1 + static_cast<int>(random() % 12);
    for (int r = 0; r < runs; ++r) {
      // Neighbouring runs may draw the same level and join into a longer one.
      const std::uint8_t level = random() % 2;
      const std::size_t length = 1 + random() % (random() % 2 ? 4 : 30);
      levels.insert(levels.end(), length, level);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(decode(encode_definition_levels(levels), levels.size()), levels);
  }
}

}  // namespace
}  // namespace qv::tessary
