#pragma once

#include <iostream>
#include <string>
#include <string_view>

namespace qv::driver {

// Node ids, IRIs and paths come from documents and command lines; written as
// they are, a line feed in one would forge a whole line of an operator's log.
// Control bytes become "\n", "\t" or "\xHH"; everything else, UTF-8 included,
// stays byte for byte.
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

// "[OK] <title>[ - <detail>]" on standard output, only with "--debug".
inline void report_progress(bool debug, std::string_view title, std::string_view detail = {}) {
  if (!debug) return;
  std::cout << "[OK] " << escape_control_bytes(title);
  if (!detail.empty()) std::cout << " - " << escape_control_bytes(detail);
  std::cout << '\n';
}

}  // namespace qv::driver
