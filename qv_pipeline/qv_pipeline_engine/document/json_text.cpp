#include "document/json_text.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/file_refusal.h"

namespace qv::document {
namespace {

thread_local std::string t_file_refusal;

// The first quote or backslash in [first, last), or last: the end of plain
// string content, found with the library's vectorised byte search.
const char* string_content_end(const char* first, const char* last) {
  const auto length = static_cast<std::size_t>(last - first);
  const void* quote = std::memchr(first, '"', length);
  const char* stop = quote != nullptr ? static_cast<const char*>(quote) : last;
  const void* backslash = std::memchr(first, '\\', static_cast<std::size_t>(stop - first));
  return backslash != nullptr ? static_cast<const char*>(backslash) : stop;
}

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
    step(c);
    return !done_;
  }

  // The same as feeding the bytes one by one, with string content skipped
  // in a tight loop: a document is mostly strings.
  void feed_range(const char* first, const char* last) {
    while (first < last && seen_ < 3) feed(*first++);
    seen_ += static_cast<std::size_t>(last - first);
    while (first < last && !done_) {
      if (in_string_ && !escaped_) {
        first = string_content_end(first, last);
        if (first == last) break;
      }
      step(*first++);
    }
  }
  bool done() const { return done_; }
  bool too_deep() const { return deepest_ > kMaxJsonDepth; }

 private:
  void step(char c) {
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
  }

  std::size_t depth_ = 0, deepest_ = 0, seen_ = 0, bom_matched_ = 0;
  bool in_string_ = false, escaped_ = false, done_ = false;
};

std::string depth_error() {
  return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::string size_error(std::size_t max_bytes) {
  return "document larger than " + std::to_string(max_bytes) + " bytes";
}

// Builds a value with the library's own tree builder.
class DomEvents final : public JsonEvents {
 public:
  explicit DomEvents(Json& result) : dom_(result, false) {}

  bool null() override { return dom_.null(); }
  bool boolean(bool value) override { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) override { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) override {
    return dom_.number_unsigned(value);
  }
  bool number_float(Json::number_float_t value, const std::string& text) override {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) override { return dom_.string(value); }
  bool key(std::string& value) override { return dom_.key(value); }
  bool start_object() override { return dom_.start_object(std::size_t(-1)); }
  bool end_object() override { return dom_.end_object(); }
  bool start_array() override { return dom_.start_array(std::size_t(-1)); }
  bool end_array() override { return dom_.end_array(); }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

// Hands the parser's events on, but refuses nesting beyond kMaxJsonDepth as
// soon as it is reached and keeps errors as text instead of throwing them.
class BoundedSax {
 public:
  explicit BoundedSax(JsonEvents& events) : events_(events) {}

  bool null() { return events_.null(); }
  bool boolean(bool value) { return events_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return events_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return events_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    return events_.number_float(value, text);
  }
  bool string(std::string& value) { return events_.string(value); }
  // JSON text holds no binary values; the parser never calls this.
  bool binary(Json::binary_t&) { return false; }
  bool key(std::string& value) { return events_.key(value); }
  bool start_object(std::size_t) { return enter() && events_.start_object(); }
  bool end_object() {
    --depth_;
    return events_.end_object();
  }
  bool start_array(std::size_t) { return enter() && events_.start_array(); }
  bool end_array() {
    --depth_;
    return events_.end_array();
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

  JsonEvents& events_;
  std::size_t depth_ = 0;
  std::string error_;
};

// Runs the parse on the iterator range [first, last).
template <typename Iterator>
std::expected<void, std::string> parse_events(Iterator first, Iterator last, bool strict,
                                              JsonEvents& events) {
  BoundedSax sax(events);
  try {
    if (Json::sax_parse(first, last, &sax, Json::input_format_t::json, strict)) return {};
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (sax.error().empty()) return std::unexpected(std::string("parsing stopped"));
  return std::unexpected(sax.error());
}

template <typename Iterator>
std::expected<Json, std::string> parse_bounded(Iterator first, Iterator last, bool strict) {
  Json value;
  DomEvents dom(value);
  auto parsed = parse_events(first, last, strict, dom);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return value;
}

// Bytes of an opened file, taken from the stream a buffer at a time. Each
// refill is one read, which returns what a pipe holds so far instead of
// waiting for a full buffer. The bracket count follows a buffer behind the
// parser, so that after a syntax error it can go on from where the parser
// stopped.
struct FileBytes {
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 16;

  std::streambuf* buffer = nullptr;
  std::size_t max_bytes = 0;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunkBytes);
  const char* next = chunk.get();     // the parser's position in the chunk
  const char* end = chunk.get();      // end of the chunk's bytes
  const char* counted = chunk.get();  // bytes before this went through the bracket count
  std::size_t before_chunk = 0;       // bytes of earlier chunks
  bool over_limit = false;
  BracketDepth depth;

  void count_to(const char* position) {
    if (counted < position) depth.feed_range(counted, position);
    counted = position;
  }

  // Takes one byte past the parser's position, counting it.
  void take() {
    ++next;
    count_to(next);
  }

  bool at_end() { return next == end && !refill(); }

  bool refill() {
    count_to(end);
    before_chunk += static_cast<std::size_t>(end - chunk.get());
    next = end = counted = chunk.get();
    if (before_chunk >= max_bytes) {
      over_limit = true;
      return false;
    }
    if (buffer->sgetc() == std::char_traits<char>::eof()) return false;
    const std::streamsize wanted =
        std::min<std::streamsize>({buffer->in_avail(), static_cast<std::streamsize>(kChunkBytes),
                                   static_cast<std::streamsize>(max_bytes - before_chunk)});
    end = chunk.get() + buffer->sgetn(chunk.get(), std::max<std::streamsize>(wanted, 1));
    return next != end;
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

  char operator*() const { return *bytes_->next; }
  FileByteIterator& operator++() {
    ++bytes_->next;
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
  depth.feed_range(text.data(), text.data() + text.size());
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

std::expected<void, FileReadError> read_json_file_events(const std::string& path,
                                                         JsonEvents& events,
                                                         std::size_t max_bytes) {
  // A directory opens as a stream on some systems; it is no document.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    note_file_refusal(system::read_refusal(path));
    return std::unexpected(FileReadError{false, "is a directory"});
  }
  constexpr std::size_t kBufferBytes = std::size_t{1} << 16;
  auto storage = std::make_unique<char[]>(kBufferBytes);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(storage.get(), kBufferBytes);
  in.open(path, std::ios::binary);
  if (!in) {
    note_file_refusal(system::read_refusal(path));
    return std::unexpected(FileReadError{false, "cannot open"});
  }
  FileBytes bytes;
  bytes.buffer = in.rdbuf();
  bytes.max_bytes = max_bytes;
  auto parsed = parse_events(FileByteIterator(bytes), FileByteIterator(), false, events);
  // After a syntax error the rest of the first value is still counted, so a
  // deep document gets the same message as from memory.
  if (!parsed) {
    clear_file_refusal();
    bytes.count_to(bytes.next);
    while (!bytes.depth.done() && !bytes.depth.too_deep() && !bytes.at_end()) bytes.take();
    if (bytes.depth.too_deep()) return std::unexpected(FileReadError{true, depth_error()});
  }
  if (bytes.over_limit) {
    clear_file_refusal();
    return std::unexpected(FileReadError{true, size_error(max_bytes)});
  }
  if (!parsed) return std::unexpected(FileReadError{true, std::move(parsed.error())});
  return {};
}

std::expected<Json, FileReadError> read_json_file(const std::string& path, std::size_t max_bytes) {
  Json value;
  DomEvents dom(value);
  auto parsed = read_json_file_events(path, dom, max_bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return value;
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

const std::string& last_file_refusal() { return t_file_refusal; }

void note_file_refusal(std::string reason) { t_file_refusal = std::move(reason); }

void clear_file_refusal() { t_file_refusal.clear(); }

}  // namespace qv::document
