#pragma once

// Number conversions of option values: leading white space is skipped, the
// longest number is read and the rest is ignored ("4x" gives 4). Nothing when
// no number starts the text or it does not fit its type.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::driver {

// 0 to 4294967295; a minus sign is refused.
[[nodiscard]] std::optional<std::uint32_t> read_unsigned32(std::string_view text);
[[nodiscard]] std::optional<std::int32_t> read_signed32(std::string_view text);
// Finite decimal numbers with optional fraction and exponent.
[[nodiscard]] std::optional<double> read_seconds(std::string_view text);

}  // namespace qv::driver
