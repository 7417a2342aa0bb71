/*
 * Swaps std::cerr's stream buffer for one that gathers characters until a line feed, classifies
 * the finished line by its wording and passes prefix and line to the former buffer. The swap lasts
 * as long as a JournalLines object lives and happens only if standard error is the journal. The
 * built-in steps' prefixing and the flag behind active() are switched together with it.
 */
#include "driver/journal_lines.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>

#include "builtins/builtin_support.h"
#include "platform/service_manager.h"

namespace qv::driver {
namespace {

std::atomic<bool> prefixes_on{false};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Collects each line whole, then hands it on with its prefix; a line written
// in pieces (one << at a time) gets one prefix.
class PrefixingBuffer : public std::streambuf {
 public:
  explicit PrefixingBuffer(std::streambuf* target) : target_(target) {}
  ~PrefixingBuffer() override {
    // A last line without a line feed would otherwise be lost.
    if (!line_.empty()) emit();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::streamsize i = 0; i < count; ++i) {
      line_ += text[i];
      if (text[i] == '\n') emit();
    }
    return count;
  }

  // Leaves line_ alone: std::cerr flushes after each <<, and emitting here would give every piece
  // its own prefix.
  int sync() override { return target_->pubsync(); }

 private:
  void emit() {
    const std::string_view prefix = journal_priority(line_);
    target_->sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
    target_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
    target_->pubsync();
    line_.clear();
  }

  std::streambuf* target_;
  std::mutex mutex_;
  std::string line_;
};

}  // namespace

std::string_view journal_priority(std::string_view line) {
  if (ends_with(line, "\n")) line.remove_suffix(1);
  if (line.starts_with("stopped after iteration ") || line.starts_with("serving metrics on "))
    return "<6>";
  // Both parts must match: "iteration 3 failed: x" gets "<4>", while "iteration 3 done" falls
  // through to "<3>". Rewording these messages where they are written changes their priority here.
  if ((line.starts_with("iteration ") && line.find(" failed: ") != std::string_view::npos) ||
      line.starts_with("ending the run after ") || ends_with(line, " iterations failed") ||
      line.starts_with("Failed to write metrics file "))
    return "<4>";
  return "<3>";
}

JournalLines::JournalLines() {
  if (!platform::standard_error_is_journal()) return;
  original_ = std::cerr.rdbuf();
  prefixing_ = std::make_unique<PrefixingBuffer>(original_);
  std::cerr.rdbuf(prefixing_.get());
  builtins::prefix_failures_for_journal(true);
  prefixes_on = true;
}

JournalLines::~JournalLines() {
  if (!original_) return;
  // Restored before the reset, so std::cerr does not point at a destroyed buffer; the reset then
  // sends a leftover partial line to original_.
  std::cerr.rdbuf(original_);
  prefixing_.reset();
  builtins::prefix_failures_for_journal(false);
  prefixes_on = false;
}

bool JournalLines::active() { return prefixes_on.load(); }

}  // namespace qv::driver
