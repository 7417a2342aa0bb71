// The RLE / bit-packed hybrid at every bit width: the format's own example,
// round trips of many value patterns, and damaged runs.

#include "tessary_native/rle_hybrid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qv::tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RleHybrid, TheFormatsBitPackingExample) {
  // Values 0 to 7 at bit width 3: one group, header (1 << 1) | 1.
  const std::vector<std::uint32_t> values{0, 1, 2, 3, 4, 5, 6, 7};
  // Eight values of 3 bits fill the three bytes after the header, lowest bits first. The first of
  // them holds 0, then 1 shifted by 3 and the low two bits of 2 shifted by 6: 0x08 + 0x80 = 0x88.
  EXPECT_EQ(encode_hybrid(std::span<const std::uint32_t>(values), 3),
            (Bytes{0x03, 0x88, 0xc6, 0xfa}));
  auto decoded = decode_hybrid(Bytes{0x03, 0x88, 0xc6, 0xfa}, 3, 8);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, values);
}

TEST(RleHybrid, RunValuesTakeWholeBytes) {
  const std::vector<std::uint32_t> values(10, 300);  // 9 bits: two bytes per run value
  // The header is 10 << 1 = 0x14, with the low bit clear for a repeated value. 300 is 0x012c and
  // is stored low byte first.
  EXPECT_EQ(encode_hybrid(std::span<const std::uint32_t>(values), 9), (Bytes{0x14, 0x2c, 0x01}));
}

TEST(RleHybrid, BitWidthOf) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 0}, {1, 1},   {2, 2},   {3, 2},
                                                 {4, 3}, {255, 8}, {256, 9}, {0xFFFFFFFFu, 32}};
  for (const auto& [value, width] : cases) EXPECT_EQ(bit_width_of(value), width) << value;
}

TEST(RleHybrid, RoundTripsAtEveryWidth) {
  // A fixed seed, so that a failure comes back with the same values on the next run.
  std::mt19937 random(19);
  for (int width = 1; width <= 32; ++width) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("width " + std::to_string(width) + " round " + std::to_string(round));
      // Held in 64 bits, so that limit + 1 below is 2^32 at width 32 and does not wrap to a
      // division by zero.
      const std::uint64_t limit = width == 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
      std::vector<std::uint32_t> values;
      const int runs = 1 + static_cast<int>(random() % 10);
      for (int r = 0; r < runs; ++r) {
        const auto value = static_cast<std::uint32_t>(random() % (limit + 1));
        // Runs of up to 5 mixed with runs of up to 40, so that short stretches and long repeats
        // meet within one sequence.
        const std::size_t length = 1 + random() % (random() % 2 ? 5 : 40);
        values.insert(values.end(), length, value);
      }
      const Bytes encoded = encode_hybrid(std::span<const std::uint32_t>(values), width);
      auto decoded = decode_hybrid(encoded, width, values.size());
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, values);
    }
  }
}

struct DamageCase {
  const char* name;
  Bytes bytes;
  int width;
  std::size_t count;
  const char* message;
};

TEST(RleHybrid, DamagedRunsAreRefused) {
  // Header 0x10 announces 0x10 >> 1 = 8 repeated values, which is one too few when 9 are asked
  // for. Header 0x03 announces one packed group, which at width 2 needs two bytes. In 0x80 0x80
  // both bytes say that another one follows.
  const DamageCase cases[] = {
      {"no bytes", {}, 1, 1, "the encoded values end early"},
      {"empty RLE run", {0x00, 0x01}, 1, 1, "the encoded values hold an empty run"},
      {"RLE run without its value", {0x10}, 8, 8, "the encoded values end early"},
      {"bit-packed run past the end", {0x03, 0x01}, 2, 8, "the encoded values end early"},
      {"runs shorter than the count", {0x10, 0x01}, 1, 9, "the encoded values end early"},
      {"unterminated header", {0x80, 0x80}, 1, 1, "the encoded values end early"},
      {"bit width over 32", {0x10, 0x01}, 33, 8, "bit width 33 is over 32"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_hybrid(c.bytes, c.width, c.count);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.message);
  }
}

TEST(RleHybrid, HugeRunsDecodeOnlyWhatIsAskedFor) {
  // A run claiming 2^40 values yields the 5 asked for, without allocating them all.
  const Bytes huge_rle{0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x01};
  // The last header byte adds 0x40 << 35 = 2^41, and dropping the low bit that tells the kind of
  // run leaves 2^40 values.
  auto decoded = decode_hybrid(huge_rle, 1, 5);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, std::vector<std::uint32_t>(5, 1));
  // The header decodes to 65535: packed, with 32767 groups of eight values.
  const Bytes width_zero_groups{0xff, 0xff, 0x03};  // bit-packed, width 0: no data bytes
  auto zeros = decode_hybrid(width_zero_groups, 0, 3);
  ASSERT_TRUE(zeros.has_value()) << zeros.error();
  EXPECT_EQ(*zeros, std::vector<std::uint32_t>(3, 0));
}

}  // namespace
}  // namespace qv::tessary
