#pragma once

// Definition levels of an optional, non-nested column (0 = null, 1 = value) in
// the RLE / bit-packed hybrid encoding with bit width 1.

#include <cstdint>
#include <vector>

namespace qv::tessary {

// The hybrid runs without the 4-byte length that a version 1 data page puts
// before them. Runs of 8 or more equal levels become RLE runs; the rest is
// bit-packed in groups of 8, the last group padded with zeros.
[[nodiscard]] std::vector<std::uint8_t> encode_definition_levels(
    const std::vector<std::uint8_t>& levels);

}  // namespace qv::tessary
