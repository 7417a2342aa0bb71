#pragma once

// SHA-256 (FIPS 180-4).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::catalog {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits, high nibble first.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace qv::catalog
