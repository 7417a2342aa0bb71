#pragma once

// Parsing JSON text into values. The JSON library reports malformed text by
// throwing; these functions catch that here and return its description.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::document {

using Json = nlohmann::json;

// Deeper nesting is refused before parsing: copying and writing values recurse,
// and no real document comes near it.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Documents larger than this are refused rather than read into memory; the
// largest real pipelines are a few tens of megabytes.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{256} << 20;

// Parses the first JSON value of the text; whatever follows it is not read.
// The error is the library's description (or the depth limit's).
[[nodiscard]] std::expected<Json, std::string> parse_json_prefix(std::string_view text);

// Parses the text as exactly one JSON value; only white space may follow.
[[nodiscard]] std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Compact serialisation: no white space, object members in byte order,
// non-ASCII characters as UTF-8. Fails only for strings that are not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> compact_json(const Json& value);

// Why a document file could not be read: it could not be opened (the
// description is then for diagnostics only), or its content is no JSON value.
struct FileReadError {
  bool opened = false;
  std::string description;
};

// Parses the first JSON value of a file as the bytes arrive and stops right
// after it: nothing behind the value is read, so an endless device or a pipe
// whose writer stays open ends as soon as the value is complete. More than
// `max_bytes` before the value ends is a parse failure.
[[nodiscard]] std::expected<Json, FileReadError> read_json_file(
    const std::string& path, std::size_t max_bytes = kMaxDocumentBytes);

// Receives a document's parts in text order as the parser meets them, so that
// a reader can keep only what it needs instead of the whole tree. Returning
// false stops the parse. Nesting is already bounded by kMaxJsonDepth.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number_integer(Json::number_integer_t value) = 0;
  virtual bool number_unsigned(Json::number_unsigned_t value) = 0;
  virtual bool number_float(Json::number_float_t value, const std::string& text) = 0;
  virtual bool string(std::string& value) = 0;
  virtual bool key(std::string& value) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

// read_json_file, with the parts handed to `events` instead of built into a
// value; the same limits and the same errors.
[[nodiscard]] std::expected<void, FileReadError> read_json_file_events(
    const std::string& path, JsonEvents& events, std::size_t max_bytes = kMaxDocumentBytes);

// Whole content of a file, or why it has none: "is a directory", "cannot
// open", "cannot read".
[[nodiscard]] std::expected<std::string, std::string> read_file_text(const std::string& path);

// The system's reason for the latest file this thread could not open, read
// or write, for "--debug" to add after a stage's message (which names no
// reason). The readers above note it when a file cannot be opened and clear
// it when one opens but fails to parse, so after a failed stage it belongs to
// the file the message names; a file that reads well leaves it, as a context
// walk goes on past a failure. Empty: the system refused nothing, or gave no
// reason.
[[nodiscard]] const std::string& last_file_refusal();
void note_file_refusal(std::string reason);
void clear_file_refusal();

}  // namespace qv::document
