// The helpers that need no operating-system call, the same on every side.

#include "platform/system.h"

namespace qv::system {

namespace {

// One rule for narrow and wide texts: a wide command line must be quoted
// after conversion, where no byte of a multi-byte character looks like a
// backslash.
template <typename Char>
std::basic_string<Char> quoted(std::basic_string_view<Char> text) {
  std::basic_string<Char> result(1, Char('"'));
  std::size_t backslashes = 0;
  for (Char c : text) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    // Backslashes only escape when a quote follows them.
    if (c == Char('"')) {
      result.append(2 * backslashes + 1, Char('\\'));
    } else {
      result.append(backslashes, Char('\\'));
    }
    backslashes = 0;
    result += c;
  }
  // The closing quote follows: trailing backslashes must not escape it.
  result.append(2 * backslashes, Char('\\'));
  result += Char('"');
  return result;
}

}  // namespace

std::string quote_argument(std::string_view text) { return quoted(text); }

std::wstring quote_argument(std::wstring_view text) { return quoted(text); }

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    line += quote_argument(argument);
  }
  return line;
}

std::string last_error_text() { return error_text(last_error_code()); }

}  // namespace qv::system
