/*
 * Appends Thrift compact protocol values to a growing byte buffer. A field is a header followed by
 * its value, and the header depends on the previous id in the same struct, kept on a stack that
 * the begin and end calls push and pop. Each begun struct therefore needs its end_struct, and a
 * list must get exactly as many elements as its header announced.
 */
#include "tessary_native/compact_writer.h"

namespace qv::tessary {

// Low 7 bits first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
void write_varint(CompactWriter& writer, std::uint64_t value) {
  while (value >= 0x80) {
    writer.bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  writer.bytes.push_back(static_cast<std::uint8_t>(value));
}

// Keeps small negative numbers short as varints: 0, -1, 1, -2 become 0, 1, 2, 3. The right shift
// gives all ones for a negative value, which flips the bits.
std::uint64_t zigzag(std::int64_t value) {
  // Shift as unsigned: left-shifting a negative signed value is not portable.
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

void write_field_header(CompactWriter& writer, std::int16_t field_id, CompactType type) {
  std::int16_t& last = writer.last_field_ids.back();
  const int delta = field_id - last;
  // After field 1, an i32 field 4 is the single byte 0x35. An id that goes back or jumps by more
  // than 15 needs the long form, marked by a zero step.
  if (delta >= 1 && delta <= 15) {
    writer.bytes.push_back(static_cast<std::uint8_t>((delta << 4) | static_cast<int>(type)));
  } else {
    writer.bytes.push_back(static_cast<std::uint8_t>(type));
    write_varint(writer, zigzag(field_id));
  }
  last = field_id;
}

void write_i32_field(CompactWriter& writer, std::int16_t field_id, std::int32_t value) {
  write_field_header(writer, field_id, CompactType::kI32);
  write_varint(writer, zigzag(value));
}

void write_i64_field(CompactWriter& writer, std::int16_t field_id, std::int64_t value) {
  write_field_header(writer, field_id, CompactType::kI64);
  write_varint(writer, zigzag(value));
}

// The type code carries the value; no byte follows the header.
void write_bool_field(CompactWriter& writer, std::int16_t field_id, bool value) {
  write_field_header(writer, field_id, value ? CompactType::kBoolTrue : CompactType::kBoolFalse);
}

void write_binary_field(CompactWriter& writer, std::int16_t field_id, std::string_view value) {
  write_field_header(writer, field_id, CompactType::kBinary);
  write_binary_element(writer, value);
}

void begin_struct_field(CompactWriter& writer, std::int16_t field_id) {
  write_field_header(writer, field_id, CompactType::kStruct);
  // Members count from 0, while the entry below keeps this field's id for the fields after
  // end_struct.
  writer.last_field_ids.push_back(0);
}

void begin_struct_element(CompactWriter& writer) { writer.last_field_ids.push_back(0); }

void end_struct(CompactWriter& writer) {
  writer.bytes.push_back(0);
  if (writer.last_field_ids.size() > 1) writer.last_field_ids.pop_back();
}

void begin_list_field(CompactWriter& writer, std::int16_t field_id, CompactType element_type,
                      std::uint32_t size) {
  write_field_header(writer, field_id, CompactType::kList);
  const auto type = static_cast<std::uint8_t>(element_type);
  // 15 in the size bits marks the long form, so a list of exactly 15 already needs the varint.
  if (size < 15) {
    writer.bytes.push_back(static_cast<std::uint8_t>((size << 4) | type));
  } else {
    writer.bytes.push_back(static_cast<std::uint8_t>(0xF0 | type));
    write_varint(writer, size);
  }
}

void write_i32_element(CompactWriter& writer, std::int32_t value) {
  write_varint(writer, zigzag(value));
}

void write_binary_element(CompactWriter& writer, std::string_view value) {
  // The length is in bytes, not characters.
  write_varint(writer, value.size());
  writer.bytes.insert(writer.bytes.end(), value.begin(), value.end());
}

}  // namespace qv::tessary
