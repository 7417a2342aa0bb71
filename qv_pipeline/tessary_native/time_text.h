#pragma once

// UTC times as microseconds since 1970-01-01T00:00:00Z, the unit of the
// store's timestamp columns, and their texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tessary {

[[nodiscard]] std::int64_t now_micros();

// "20261215T102233.123456Z": sorts like the time, safe in a file name.
[[nodiscard]] std::string compact_time_text(std::int64_t micros);

// "2026-12-15", the date partition value.
[[nodiscard]] std::string date_text(std::int64_t micros);

// An ISO-8601 date and time "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]"
// ('T' or a space between date and time; no zone means UTC; digits past
// microseconds are dropped). Nothing for any other text or an invalid date.
[[nodiscard]] std::optional<std::int64_t> parse_iso8601_micros(std::string_view text);

}  // namespace qv::tessary
