#pragma once

// Regular-expression checks for tests (ECMAScript syntax), compiled in one
// file of their own: <regex> adds seconds to the compile of every file that
// includes it.

#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// The groups of a match of the whole text (group 0 is the text itself), or
// nothing when the pattern does not match all of it.
std::optional<std::vector<std::string>> match_whole(const std::string& text,
                                                    const std::string& pattern);

// The groups of the first match anywhere in the text, or nothing.
std::optional<std::vector<std::string>> search_first(const std::string& text,
                                                     const std::string& pattern);

// The groups of every match, in order, without overlaps.
std::vector<std::vector<std::string>> search_every(const std::string& text,
                                                   const std::string& pattern);

// The text as a pattern that matches exactly it.
std::string pattern_literal(const std::string& text);

}  // namespace qv::test
