/*
 * Turns std::regex results into plain vectors of strings, so callers handle no regex types. Each
 * matcher compiles its pattern on every call and passes its matches through groups_of. A malformed
 * pattern throws std::regex_error and is not reported as a missing match.
 */
#include "support/text_patterns.h"

#include <regex>

namespace qv::test {
namespace {

// A group that took no part in the match becomes an empty string, which keeps group numbers
// aligned: "(a)|(b)" on "b" gives "b", "", "b".
std::vector<std::string> groups_of(const std::smatch& match) {
  std::vector<std::string> groups;
  groups.reserve(match.size());
  for (const auto& group : match) groups.push_back(group.str());
  return groups;
}

}  // namespace

std::optional<std::vector<std::string>> match_whole(const std::string& text,
                                                    const std::string& pattern) {
  std::smatch match;
  if (!std::regex_match(text, match, std::regex(pattern))) return std::nullopt;
  return groups_of(match);
}

std::optional<std::vector<std::string>> search_first(const std::string& text,
                                                     const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
  return groups_of(match);
}

std::vector<std::vector<std::string>> search_every(const std::string& text,
                                                   const std::string& pattern) {
  std::vector<std::vector<std::string>> found;
  // The iterator keeps a pointer to the regex, so it needs a named object that outlives the loop.
  const std::regex compiled(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), compiled), end; it != end; ++it)
    found.push_back(groups_of(*it));
  return found;
}

std::string pattern_literal(const std::string& text) {
  static const std::string kSpecial = R"(.^$|()[]{}*+?\)";
  std::string literal;
  for (char c : text) {
    // "a.b" becomes "a\.b". Other characters stay bare because a backslash before a letter can
    // change its meaning, as in \d.
    if (kSpecial.find(c) != std::string::npos) literal += '\\';
    literal += c;
  }
  return literal;
}

}  // namespace qv::test
