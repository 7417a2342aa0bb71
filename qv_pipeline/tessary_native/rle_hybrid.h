#pragma once

// The RLE / bit-packed hybrid of the Parquet format for values of a fixed bit
// width: definition levels (width 1) and dictionary indices.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qv::tessary {

// Bits needed for values up to max_value (0 for 0).
[[nodiscard]] int bit_width_of(std::uint32_t max_value);

// The runs without any length prefix. Runs of 8 or more equal values become
// RLE runs; the rest is bit-packed in groups of 8, the last group padded with
// zeros. Values must fit the bit width (at most 32).
[[nodiscard]] std::vector<std::uint8_t> encode_hybrid(std::span<const std::uint32_t> values,
                                                      int bit_width);
[[nodiscard]] std::vector<std::uint8_t> encode_hybrid(std::span<const std::uint8_t> values,
                                                      int bit_width);

// `count` values from the runs in `bytes`. The message says what is wrong with
// them (too short, a bit width over 32, an empty run).
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> decode_hybrid(
    std::span<const std::uint8_t> bytes, int bit_width, std::size_t count);

}  // namespace qv::tessary
