/*
 * Renders payloads as JSON text, choosing the form by storage kind. For a multi-input port, each
 * label is escaped and each value goes through the single-payload renderer, which formats scalars
 * itself, quotes text and passes JSON payloads through as they are. Nothing here keeps state
 * between calls.
 */
#include "executor/payload_json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qv::executor {
namespace {

std::string_view bytes_of(const Payload& payload) {
  return {static_cast<const char*>(payload.data), static_cast<std::size_t>(payload.size)};
}

template <typename T>
T read_value(const Payload& payload) {
  // Copied rather than read through a cast pointer, since the payload's bytes need not be aligned
  // for T. The caller has checked that the payload holds enough bytes.
  T value;
  std::memcpy(&value, payload.data, sizeof value);
  return value;
}

// 15 significant digits, the shorter of fixed and exponent notation, as a
// default-formatted stream with precision 15 writes it ("%.15g" in the C
// locale, which the engine never changes). A NaN or an infinity has no JSON
// form and becomes null, so the object stays parseable.
std::string double_text(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace

std::string escape_json_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative,
        // pass this test and be escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string render_payload_json(const Payload& payload) {
  // An empty string payload also becomes null, not "".
  if (payload.data == nullptr || payload.size == 0) return "null";
  switch (payload.storage_kind) {
    case QV_STORAGE_BOOL:
      return *static_cast<const unsigned char*>(payload.data) != 0 ? "true" : "false";
    case QV_STORAGE_I64:
      // A payload too short for the value gives null instead of a read past its end.
      if (payload.size < 8) return "null";
      return std::to_string(read_value<std::int64_t>(payload));
    case QV_STORAGE_F64:
      if (payload.size < 8) return "null";
      return double_text(read_value<double>(payload));
    case QV_STORAGE_NONE:
    case 1:
    case QV_STORAGE_STRING:
      return "\"" + escape_json_string(bytes_of(payload)) + "\"";
    case QV_STORAGE_JSON:
      // Copied unchecked, so the object parses only if this payload is itself valid JSON.
      return std::string(bytes_of(payload));
    default:
      return "null";
  }
}

std::string build_multi_input_json(const std::vector<LabelledPayload>& entries) {
  std::string text = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Repeated labels are kept: two entries "a" give {"a":1,"a":2}.
    if (i > 0) text += ',';
    text += '"';
    text += escape_json_string(entries[i].first);
    text += "\":";
    text += render_payload_json(entries[i].second);
  }
  text += '}';
  return text;
}

}  // namespace qv::executor
