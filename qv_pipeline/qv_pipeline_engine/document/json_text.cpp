#include "document/json_text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace qv::document {
namespace {

// Bracket depth of the first JSON value, counted outside strings byte by byte
// and regardless of syntax, so that a deep document is refused as too deep
// even where the parser would stop earlier on a syntax error.
class BracketDepth {
 public:
  // False once the first value is closed; later bytes are not counted.
  bool feed(char c) {
    if (done_) return false;
    // The parser skips a leading byte order mark; so must the count, or a
    // marked document would escape the limit.
    if (bom_matched_ < 3 && seen_ == bom_matched_ && c == "\xEF\xBB\xBF"[bom_matched_]) {
      ++bom_matched_;
      ++seen_;
      return true;
    }
    ++seen_;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) done_ = true;  // a string at the top level
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      deepest_ = std::max(deepest_, ++depth_);
    } else if (c == ']' || c == '}') {
      if (depth_ == 0 || --depth_ == 0) done_ = true;
    } else if (depth_ == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      done_ = true;  // a scalar at the top level
    }
    return !done_;
  }
  bool done() const { return done_; }
  bool too_deep() const { return deepest_ > kMaxJsonDepth; }

 private:
  std::size_t depth_ = 0, deepest_ = 0, seen_ = 0, bom_matched_ = 0;
  bool in_string_ = false, escaped_ = false, done_ = false;
};

std::string depth_error() {
  return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::string size_error(std::size_t max_bytes) {
  return "document larger than " + std::to_string(max_bytes) + " bytes";
}

// Builds the value like the library's own parser, but refuses nesting beyond
// kMaxJsonDepth as soon as it is reached and keeps errors as text instead of
// throwing them.
class BoundedSax {
 public:
  explicit BoundedSax(Json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool key(std::string& value) { return dom_.key(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = depth_error();
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::string error_;
};

// Runs the parse on the iterator range [first, last).
template <typename Iterator>
std::expected<Json, std::string> parse_bounded(Iterator first, Iterator last, bool strict) {
  Json value;
  BoundedSax sax(value);
  try {
    if (Json::sax_parse(first, last, &sax, Json::input_format_t::json, strict)) return value;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (sax.error().empty()) return std::unexpected(std::string("parsing stopped"));
  return std::unexpected(sax.error());
}

// Bytes of an opened file, handed to the parser one at a time from the
// stream's buffer. Each refill is one read, which returns what a pipe holds
// so far instead of waiting for a full buffer.
struct FileBytes {
  std::streambuf* buffer = nullptr;
  std::size_t max_bytes = 0;
  std::size_t taken = 0;
  bool over_limit = false;
  BracketDepth depth;

  void take() {
    depth.feed(std::char_traits<char>::to_char_type(buffer->sbumpc()));
    ++taken;
  }

  bool at_end() {
    if (taken >= max_bytes) {
      over_limit = true;
      return true;
    }
    return buffer->sgetc() == std::char_traits<char>::eof();
  }
};

// The input iterator the library's parser reads; a default one is the end.
class FileByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  FileByteIterator() = default;
  explicit FileByteIterator(FileBytes& bytes) : bytes_(&bytes) {}

  char operator*() const { return std::char_traits<char>::to_char_type(bytes_->buffer->sgetc()); }
  FileByteIterator& operator++() {
    bytes_->take();
    return *this;
  }
  bool operator==(const FileByteIterator& other) const { return ended() == other.ended(); }
  bool operator!=(const FileByteIterator& other) const { return !(*this == other); }

 private:
  bool ended() const { return bytes_ == nullptr || bytes_->at_end(); }

  FileBytes* bytes_ = nullptr;
};

bool too_deep(std::string_view text) {
  BracketDepth depth;
  for (char c : text)
    if (!depth.feed(c)) break;
  return depth.too_deep();
}

}  // namespace

std::expected<Json, std::string> parse_json_prefix(std::string_view text) {
  if (too_deep(text)) return std::unexpected(depth_error());
  return parse_bounded(text.data(), text.data() + text.size(), false);
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  if (too_deep(text)) return std::unexpected(depth_error());
  return parse_bounded(text.data(), text.data() + text.size(), true);
}

std::expected<std::string, std::string> compact_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Json, FileReadError> read_json_file(const std::string& path, std::size_t max_bytes) {
  // A directory opens as a stream on some systems; it is no document.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return std::unexpected(FileReadError{false, "is a directory"});
  constexpr std::size_t kBufferBytes = std::size_t{1} << 16;
  auto storage = std::make_unique<char[]>(kBufferBytes);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(storage.get(), kBufferBytes);
  in.open(path, std::ios::binary);
  if (!in) return std::unexpected(FileReadError{false, "cannot open"});
  FileBytes bytes{in.rdbuf(), max_bytes, 0, false, {}};
  auto value = parse_bounded(FileByteIterator(bytes), FileByteIterator(), false);
  // After a syntax error the rest of the first value is still counted, so a
  // deep document gets the same message as from memory.
  if (!value) {
    while (!bytes.depth.done() && !bytes.depth.too_deep() && !bytes.at_end()) bytes.take();
    if (bytes.depth.too_deep()) return std::unexpected(FileReadError{true, depth_error()});
  }
  if (bytes.over_limit) return std::unexpected(FileReadError{true, size_error(max_bytes)});
  if (!value) return std::unexpected(FileReadError{true, std::move(value.error())});
  return std::move(*value);
}

std::expected<std::string, std::string> read_file_text(const std::string& path) {
  // A directory opens as a stream on some systems; it is no document.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return std::unexpected(std::string("is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("cannot read"));
  return text.str();
}

}  // namespace qv::document
