/*
 * Records one JSON value as a flat list of events that can be searched or rebuilt as a tree.
 * Strings and keys go into a shared buffer, and their events hold an offset and a length into it.
 * A stack of open containers links each start event to its end, so a reader can step over a whole
 * subtree at once. Containers must be closed before they are searched or skipped.
 */
#include "document/event_tape.h"

namespace qv::document {
namespace {

TapeEvent event_of(TapeKind kind) {
  TapeEvent event;
  event.kind = kind;
  return event;
}

}  // namespace

void EventTape::clear() {
  events_.clear();
  open_.clear();
  text_.clear();
}

void EventTape::add(TapeKind kind) { events_.push_back(event_of(kind)); }

void EventTape::add_boolean(bool value) {
  events_.push_back(event_of(TapeKind::kBoolean));
  events_.back().boolean = value;
}

void EventTape::add_integer(Json::number_integer_t value) {
  events_.push_back(event_of(TapeKind::kInteger));
  events_.back().integer = value;
}

void EventTape::add_unsigned(Json::number_unsigned_t value) {
  events_.push_back(event_of(TapeKind::kUnsigned));
  events_.back().unsigned_integer = value;
}

void EventTape::add_float(Json::number_float_t value) {
  events_.push_back(event_of(TapeKind::kFloat));
  events_.back().floating = value;
}

void EventTape::add_text(TapeKind kind, std::string_view text) {
  TapeEvent event = event_of(kind);
  // Taken before the append, while the buffer's size is still the start of the new text: with "ab"
  // stored, adding "cde" gives offset 2 and length 3.
  event.offset = static_cast<std::uint32_t>(text_.size());
  event.length = static_cast<std::uint32_t>(text.size());
  text_ += text;
  events_.push_back(event);
}

void EventTape::open(TapeKind kind) {
  open_.push_back(events_.size());
  events_.push_back(event_of(kind));
}

// Needs a container still open. For {"a":1} the start is at 0 and the end event at 3, so the
// start's end becomes 4.
void EventTape::close(TapeKind kind) {
  events_.push_back(event_of(kind));
  events_[open_.back()].end = events_.size();
  open_.pop_back();
}

// The view points into the shared buffer, so adding more text or clearing the tape can invalidate
// it.
std::string_view EventTape::text(std::size_t position) const {
  const TapeEvent& event = events_[position];
  return std::string_view(text_).substr(event.offset, event.length);
}

std::size_t EventTape::skip(std::size_t position) const {
  const TapeEvent& event = events_[position];
  if (event.kind == TapeKind::kStartObject || event.kind == TapeKind::kStartArray) return event.end;
  return position + 1;
}

std::optional<std::size_t> EventTape::member(std::size_t object, std::string_view key) const {
  if (events_[object].kind != TapeKind::kStartObject) return std::nullopt;
  std::optional<std::size_t> found;
  const std::size_t end = events_[object].end - 1;  // the end event
  // Each step stands on a key with its value right behind it, so skipping the value lands on the
  // next key. A match does not stop the walk, which lets a repeated key's last value win.
  for (std::size_t position = object + 1; position < end; position = skip(position + 1)) {
    if (text(position) == key) found = position + 1;
  }
  return found;
}

Json EventTape::to_json() const {
  // Stays null when the tape is empty.
  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> dom(value, false);
  for (std::size_t position = 0; position < events_.size(); ++position) {
    const TapeEvent& event = events_[position];
    switch (event.kind) {
      case TapeKind::kNull:
        dom.null();
        break;
      case TapeKind::kBoolean:
        dom.boolean(event.boolean);
        break;
      case TapeKind::kInteger:
        dom.number_integer(event.integer);
        break;
      case TapeKind::kUnsigned:
        dom.number_unsigned(event.unsigned_integer);
        break;
      case TapeKind::kFloat:
        dom.number_float(event.floating, std::string());
        break;
      case TapeKind::kString:
      case TapeKind::kKey: {
        std::string text_value(text(position));
        if (event.kind == TapeKind::kString)
          dom.string(text_value);
        else
          dom.key(text_value);
        break;
      }
      case TapeKind::kStartObject:
        // The value -1 tells the builder that the element count is unknown.
        dom.start_object(std::size_t(-1));
        break;
      case TapeKind::kEndObject:
        dom.end_object();
        break;
      case TapeKind::kStartArray:
        dom.start_array(std::size_t(-1));
        break;
      case TapeKind::kEndArray:
        dom.end_array();
        break;
    }
  }
  return value;
}

}  // namespace qv::document
