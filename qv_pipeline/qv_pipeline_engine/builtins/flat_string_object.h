#pragma once

// A lenient reader for flat JSON objects whose member values are strings, as
// the OPC UA reader's "nodes" parameter holds them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::builtins {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The (name, value) pairs of the object in text order, duplicates kept. Pairs
// with an empty name or value are dropped; the first member that is not a
// string ends the read. Escapes are not decoded: a backslash just takes the
// next character literally.
[[nodiscard]] StringPairs parse_flat_string_object(std::string_view text);

}  // namespace qv::builtins
