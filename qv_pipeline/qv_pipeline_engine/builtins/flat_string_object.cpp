/*
 * Reads an object of string pairs in one forward pass. The Reader holds the text and a position
 * that never moves back, and the loop takes name, colon, value and separator in turn. At the first
 * thing it cannot read, it returns the pairs collected so far.
 */
#include "builtins/flat_string_object.h"

namespace qv::builtins {
namespace {

struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool at(char c) const { return pos < text.size() && text[pos] == c; }

  void skip_space() {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
      ++pos;
  }

  // A quoted token; empty, consuming nothing, when no quote starts here.
  std::string string_token() {
    skip_space();
    std::string token;
    if (!at('"')) return token;
    ++pos;
    while (pos < text.size() && text[pos] != '"') {
      // The character after a backslash is taken as it stands, so an escaped quote does not end
      // the token and \n yields the letter n.
      if (text[pos] == '\\') {
        ++pos;
        if (pos >= text.size()) break;
      }
      token += text[pos++];
    }
    if (at('"')) ++pos;
    return token;
  }
};

}  // namespace

StringPairs parse_flat_string_object(std::string_view text) {
  StringPairs pairs;
  Reader reader{text};
  reader.skip_space();
  if (!reader.at('{')) return pairs;
  ++reader.pos;
  for (;;) {
    reader.skip_space();
    if (reader.at('}')) return pairs;
    std::string name = reader.string_token();
    reader.skip_space();
    if (!reader.at(':')) return pairs;
    ++reader.pos;
    std::string value = reader.string_token();
    // In {"a":"x","b":5} the number gives an empty value, so b is dropped; the 5 is no comma
    // either, and the result is a alone.
    if (!name.empty() && !value.empty()) pairs.emplace_back(std::move(name), std::move(value));
    reader.skip_space();
    if (reader.at(',')) {
      ++reader.pos;
      continue;
    }
    if (reader.at('}')) ++reader.pos;
    return pairs;
  }
}

}  // namespace qv::builtins
