#pragma once

// Parsing JSON text into values. The JSON library reports malformed text by
// throwing; these functions catch that here and return its description.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::document {

using Json = nlohmann::json;

// Deeper nesting is refused before parsing: copying and writing values recurse,
// and no real document comes near it.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses the first JSON value of the text; whatever follows it is not read.
// The error is the library's description (or the depth limit's).
[[nodiscard]] std::expected<Json, std::string> parse_json_prefix(std::string_view text);

// Parses the text as exactly one JSON value; only white space may follow.
[[nodiscard]] std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Compact serialisation: no white space, object members in byte order,
// non-ASCII characters as UTF-8. Fails only for strings that are not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> compact_json(const Json& value);

// Whole content of a file; nothing when it cannot be opened or read.
[[nodiscard]] std::expected<std::string, std::string> read_file_text(const std::string& path);

}  // namespace qv::document
