#pragma once

// A writer for the Thrift compact protocol, just large enough for the Parquet
// footer and page headers: structs, lists, integers, binary and booleans.
// Our own rather than libthrift so one small piece of code serves every platform.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::tessary {

// Type codes of field headers and list headers.
enum class CompactType : std::uint8_t {
  kBoolTrue = 1,
  kBoolFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kStruct = 12,
};

// Bytes written so far and the field ids that deltas are taken from: one per
// struct being written, innermost last.
struct CompactWriter {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> last_field_ids{0};
};

void write_varint(CompactWriter& writer, std::uint64_t value);
[[nodiscard]] std::uint64_t zigzag(std::int64_t value);

// Field headers use the one-byte form when the id grows by 1 to 15 from the
// previous field of the same struct; fields must therefore be written in the
// order the caller chooses, and each id once.
void write_field_header(CompactWriter& writer, std::int16_t field_id, CompactType type);

void write_i32_field(CompactWriter& writer, std::int16_t field_id, std::int32_t value);
void write_i64_field(CompactWriter& writer, std::int16_t field_id, std::int64_t value);
void write_bool_field(CompactWriter& writer, std::int16_t field_id, bool value);
void write_binary_field(CompactWriter& writer, std::int16_t field_id, std::string_view value);

// A struct field: its members follow, then end_struct.
void begin_struct_field(CompactWriter& writer, std::int16_t field_id);
// A struct as a list element: its members follow, then end_struct.
void begin_struct_element(CompactWriter& writer);
// Writes the stop byte and returns to the enclosing struct's field ids.
void end_struct(CompactWriter& writer);

// A list field of `size` elements of `element_type`; the elements follow.
void begin_list_field(CompactWriter& writer, std::int16_t field_id, CompactType element_type,
                      std::uint32_t size);

// List elements.
void write_i32_element(CompactWriter& writer, std::int32_t value);
void write_binary_element(CompactWriter& writer, std::string_view value);

}  // namespace qv::tessary
