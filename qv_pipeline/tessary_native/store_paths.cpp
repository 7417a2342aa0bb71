/*
 * Builds the directory and file names a write goes to, and decides which pipeline ids may become a
 * directory name. The names are put together from text and the run time alone, without touching
 * the file system. partition_directory does not check the id it is given, so check_pipeline_id has
 * to accept the id first. Refusals quote the id through shown_text, which keeps control bytes out
 * of the message.
 */
#include "tessary_native/store_paths.h"

#include <cstdio>

#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

// Bytes shown of a refused id: enough to recognise it, short enough to keep
// the error text readable.
constexpr std::size_t kShownIdBytes = 64;

std::string quoted(std::string_view id) {
  // The cut counts the id's own bytes, before escaping, so 64 control bytes still show as 256
  // characters.
  std::string shown = shown_text(id.substr(0, kShownIdBytes));
  if (id.size() > kShownIdBytes) shown += "...";
  return "'" + shown + "'";
}

// Returns 0 for a byte that cannot start a character: continuation bytes 0x80 to 0xBF, 0xC0 and
// 0xC1 (only overlong forms begin with them), and 0xF5 upwards, past the last code point.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string shown_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes in
    // the test below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequence_length(lead);
    // Tested before the loop reads ahead, so text[i + k] stays inside the text: E2 82 at the very
    // end wants three bytes and is refused.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // The continuation test alone is too wide for four lead bytes. E0 80 80 passes it, yet would
    // spell U+0000 in three bytes.
    if (length > 1) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (lead == 0xE0 && second < 0xA0) return false;  // overlong
      if (lead == 0xED && second > 0x9F) return false;  // surrogate
      if (lead == 0xF0 && second < 0x90) return false;  // overlong
      if (lead == 0xF4 && second > 0x8F) return false;  // beyond U+10FFFF
    }
    i += length;
  }
  return true;
}

std::expected<void, std::string> check_pipeline_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("pipeline id is empty"));
  // Only the exact names are special to a file system; an id such as "..a" passes here.
  if (id == "." || id == "..") {
    return std::unexpected("pipeline id " + quoted(id) + " is not a directory name");
  }
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') {
      return std::unexpected("pipeline id " + quoted(id) + " contains a path separator");
    }
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected("pipeline id " + quoted(id) + " contains a control character");
    }
  }
  if (!is_valid_utf8(id)) {
    return std::unexpected("pipeline id " + quoted(id) + " is not valid UTF-8");
  }
  return {};
}

std::string partition_directory(std::string_view workspace_root, std::string_view pipeline_id,
                                std::int64_t micros) {
  std::string path(workspace_root);
  // An empty root gets no separator, since adding one would turn a relative path into one from the
  // file system's root.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += kPathSeparator;
  path += pipeline_id;
  path += kPathSeparator;
  path += "date=";
  path += date_text(micros);
  return path;
}

std::string part_file_name(std::int64_t micros, std::uint64_t sequence) {
  char number[24];
  // Six digits are a minimum, not a limit: 7 gives "000007" and 1234567 is written in full. The
  // buffer holds the 20 digits of the largest 64-bit number.
  std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(sequence));
  return "part-" + compact_time_text(micros) + "-" + number + ".parquet";
}

std::string temporary_file_name(std::string_view final_name) {
  // The leading dot hides it from the "*.parquet" globs readers use, and the
  // suffix keeps it out of them even where dot files are listed.
  return "." + std::string(final_name) + ".tmp";
}

}  // namespace qv::tessary
