/*
 * Turns a column's null flags into hybrid runs through encode_hybrid, one bit per level.
 */
#include "tessary_native/definition_levels.h"

#include "tessary_native/rle_hybrid.h"

namespace qv::tessary {

std::vector<std::uint8_t> encode_definition_levels(const std::vector<std::uint8_t>& levels) {
  return encode_hybrid(std::span<const std::uint8_t>(levels), 1);
}

}  // namespace qv::tessary
