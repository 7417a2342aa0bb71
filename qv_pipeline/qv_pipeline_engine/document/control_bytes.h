#pragma once

#include <string>
#include <string_view>

namespace qv::document {

// Node ids, IRIs, keys and paths come from documents, command lines and the
// file system; echoed as they are into a message, a line feed in one would
// forge a whole line of an operator's log. Messages therefore pass every
// echoed value through here, and only those: a message's own line structure
// stays. Control bytes become "\n", "\t" or "\xHH"; everything else, UTF-8
// included, stays byte for byte.
[[nodiscard]] inline std::string escape_control_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace qv::document
