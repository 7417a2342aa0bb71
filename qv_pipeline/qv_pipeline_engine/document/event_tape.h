#pragma once

// One JSON value kept as the parser's events in a flat list, with all its
// text in one buffer: reading a small value from it needs no allocation per
// member, unlike a tree. The tape is reused from value to value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/json_text.h"

namespace qv::document {

enum class TapeKind : std::uint8_t {
  kNull,
  kBoolean,
  kInteger,
  kUnsigned,
  kFloat,
  kString,
  kKey,
  kStartObject,
  kEndObject,
  kStartArray,
  kEndArray,
};

struct TapeEvent {
  TapeKind kind = TapeKind::kNull;
  bool boolean = false;
  std::uint32_t offset = 0;  // of a string or key in the tape's text
  std::uint32_t length = 0;
  std::size_t end = 0;  // for a start event: the position after its end event
  union {
    Json::number_integer_t integer = 0;
    Json::number_unsigned_t unsigned_integer;
    Json::number_float_t floating;
  };
};

class EventTape {
 public:
  void clear();
  void add(TapeKind kind);
  void add_boolean(bool value);
  void add_integer(Json::number_integer_t value);
  void add_unsigned(Json::number_unsigned_t value);
  void add_float(Json::number_float_t value);
  void add_text(TapeKind kind, std::string_view text);  // a string or a key
  // Open containers remember where they end once their end event is added.
  void open(TapeKind kind);
  void close(TapeKind kind);
  bool empty() const { return events_.empty(); }

  const TapeEvent& at(std::size_t position) const { return events_[position]; }
  std::string_view text(std::size_t position) const;

  // Position after the value that starts at `position`.
  std::size_t skip(std::size_t position) const;

  // The value of the object's member with that key (the last one, as a tree
  // keeps it), or nothing; `object` must be the position of a value.
  std::optional<std::size_t> member(std::size_t object, std::string_view key) const;

  // The whole value as a tree.
  Json to_json() const;

 private:
  std::vector<TapeEvent> events_;
  std::vector<std::size_t> open_;
  std::string text_;
};

}  // namespace qv::document
