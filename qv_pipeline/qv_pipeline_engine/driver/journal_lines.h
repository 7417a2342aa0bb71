#pragma once

// The engine's own lines on standard error as the journal reads them: when
// standard error is the journal's stream, every line starts with its syslog
// priority ("<3>" errors, "<4>" failed iterations and what follows from them,
// "<6>" information). Nothing changes otherwise.

#include <memory>
#include <streambuf>
#include <string_view>

namespace qv::driver {

// The priority prefix of one of the engine's lines.
[[nodiscard]] std::string_view journal_priority(std::string_view line);

// While alive, and standard error is the journal, std::cerr's lines and the
// built-in steps' failure lines carry their prefix. Main thread.
class JournalLines {
 public:
  JournalLines();
  ~JournalLines();
  JournalLines(const JournalLines&) = delete;
  JournalLines& operator=(const JournalLines&) = delete;

  // Whether the prefixes are being written.
  [[nodiscard]] static bool active();

 private:
  std::unique_ptr<std::streambuf> prefixing_;
  std::streambuf* original_ = nullptr;
};

}  // namespace qv::driver
