#pragma once

// A reader for the Thrift compact protocol, the counterpart of
// compact_writer.h: fields, lists, integers, binary and booleans, and skipping
// whatever a caller does not need. Input is untrusted (a damaged file): every
// read is bounds-checked and the first problem is kept in `error`, after
// which reads return zeros and field loops end.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessary_native/compact_writer.h"

namespace qv::tessary {

struct CompactReader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::string error;                            // empty while all is well
  std::vector<std::int16_t> last_field_ids{0};  // one per struct being read
  std::size_t skip_depth = 0;                   // values being skipped, nested
};

// Where the type has no fields left (the stop byte), `stop` is true.
struct FieldHeader {
  std::int16_t id = 0;
  CompactType type = CompactType::kStruct;
  bool stop = true;
};

struct ListHeader {
  CompactType element_type = CompactType::kStruct;
  std::uint32_t size = 0;
};

[[nodiscard]] inline bool ok(const CompactReader& reader) { return reader.error.empty(); }

// Records the first problem only.
void fail(CompactReader& reader, const std::string& message);

[[nodiscard]] std::uint64_t read_varint(CompactReader& reader);
[[nodiscard]] std::int64_t read_zigzag(CompactReader& reader);
[[nodiscard]] std::string read_binary(CompactReader& reader);

// Enters a struct: its fields follow, then leave_struct after the stop byte.
void enter_struct(CompactReader& reader);
void leave_struct(CompactReader& reader);

// The next field of the current struct; stop at its end or after a problem.
[[nodiscard]] FieldHeader read_field_header(CompactReader& reader);

[[nodiscard]] ListHeader read_list_header(CompactReader& reader);

// The value of a field already announced by its header; a field of another
// type than expected is a problem.
[[nodiscard]] std::int64_t read_integer_field(CompactReader& reader, const FieldHeader& field);
[[nodiscard]] bool read_bool_field(CompactReader& reader, const FieldHeader& field);
[[nodiscard]] std::string read_binary_field(CompactReader& reader, const FieldHeader& field);

// Skips one value of the type (structs and lists with all they hold).
void skip_value(CompactReader& reader, CompactType type);

// Reads a struct's fields with `on_field(header)`, which reads or skips each
// one; enters and leaves the struct around it.
template <typename OnField>
void read_struct(CompactReader& reader, OnField on_field) {
  enter_struct(reader);
  while (ok(reader)) {
    const FieldHeader field = read_field_header(reader);
    if (field.stop) break;
    on_field(field);
  }
  leave_struct(reader);
}

}  // namespace qv::tessary
