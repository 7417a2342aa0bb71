/*
 * Decodes Thrift compact protocol values from a byte span, with free functions that share one
 * cursor. Bytes and varints build the field and list headers, a field header tells the typed reads
 * what follows, and skip_value walks over unwanted values with the same routines. Each field
 * header must be followed by one read or skip of its value, or the next header is read from the
 * wrong place. Since a failure sticks, a caller can make several reads and check ok once before
 * using the results.
 */
#include "tessary_native/compact_reader.h"

#include <algorithm>

namespace qv::tessary {
namespace {

// Nesting deeper than any Parquet structure: a damaged file cannot make the
// skipping recurse without end.
constexpr std::size_t kMaxDepth = 32;

// Any width passes, because read_integer_field returns 64 bits; a caller that needs a narrower
// number checks the range itself.
bool is_integer(CompactType type) {
  return type == CompactType::kByte || type == CompactType::kI16 || type == CompactType::kI32 ||
         type == CompactType::kI64;
}

// The 0 returned on failure also ends a varint and reads as a stop byte, so the loops built on
// this end when the input does.
std::uint8_t read_byte(CompactReader& reader) {
  if (!ok(reader)) return 0;
  if (reader.pos >= reader.bytes.size()) {
    fail(reader, "metadata ends early");
    return 0;
  }
  return reader.bytes[reader.pos++];
}

void skip_bytes(CompactReader& reader, std::uint64_t count) {
  if (!ok(reader)) return;
  // Compares with the bytes left instead of adding to pos: count can be any 64-bit number from the
  // input, and the sum could wrap. pos stays within the span, so the subtraction cannot.
  if (count > reader.bytes.size() - reader.pos) {
    fail(reader, "metadata ends early");
    return;
  }
  reader.pos += static_cast<std::size_t>(count);
}

}  // namespace

void fail(CompactReader& reader, const std::string& message) {
  if (reader.error.empty()) reader.error = message;
}

// Gathers 7 bits per byte, lowest first, until a byte without the high bit: 0xAC 0x02 gives 44 +
// (2 << 7) = 300.
std::uint64_t read_varint(CompactReader& reader) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 70 && ok(reader); shift += 7) {
    const std::uint8_t byte = read_byte(reader);
    // The tenth byte has room for bit 63 alone; a larger one would overflow 64 bits or run on to
    // an eleventh.
    if (shift == 63 && byte > 1) break;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  // Also reached when the reader had failed before the call; fail then keeps the earlier message.
  fail(reader, "metadata holds a malformed number");
  return 0;
}

std::int64_t read_zigzag(CompactReader& reader) {
  const std::uint64_t value = read_varint(reader);
  // The lowest bit is the sign: 0, 1, 2, 3 become 0, -1, 1, -2. For 3, 1 ^ -1 gives -2.
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

std::string read_binary(CompactReader& reader) {
  const std::uint64_t size = read_varint(reader);
  if (!ok(reader)) return std::string();
  if (size > reader.bytes.size() - reader.pos) {
    fail(reader, "metadata ends early");
    return std::string();
  }
  // A copy, so the result does not depend on the span staying alive.
  std::string text(reinterpret_cast<const char*>(reader.bytes.data() + reader.pos),
                   static_cast<std::size_t>(size));
  reader.pos += static_cast<std::size_t>(size);
  return text;
}

void enter_struct(CompactReader& reader) {
  // The list starts with one base entry, so 32 structs can be open at once.
  if (reader.last_field_ids.size() > kMaxDepth) {
    fail(reader, "metadata is nested too deeply");
    return;
  }
  reader.last_field_ids.push_back(0);
}

void leave_struct(CompactReader& reader) {
  // The base entry stays, so read_field_header has an id to refer to even after an enter_struct
  // that failed and pushed nothing.
  if (reader.last_field_ids.size() > 1) reader.last_field_ids.pop_back();
}

FieldHeader read_field_header(CompactReader& reader) {
  const std::uint8_t byte = read_byte(reader);
  // A default header has stop set, so a failure ends a field loop just as the stop byte does.
  if (!ok(reader) || byte == 0) return FieldHeader{};
  FieldHeader field;
  field.stop = false;
  field.type = static_cast<CompactType>(byte & 0x0f);
  std::int16_t& last = reader.last_field_ids.back();
  const int delta = byte >> 4;
  // The high four bits are the step from the previous id, or 0 when the full id follows. After
  // field 1, 0x35 means id 4 of type 5 (kI32).
  field.id = delta != 0 ? static_cast<std::int16_t>(last + delta)
                        : static_cast<std::int16_t>(read_zigzag(reader));
  last = field.id;
  if (!ok(reader)) return FieldHeader{};
  return field;
}

ListHeader read_list_header(CompactReader& reader) {
  const std::uint8_t byte = read_byte(reader);
  ListHeader list;
  list.element_type = static_cast<CompactType>(byte & 0x0f);
  std::uint64_t size = byte >> 4;
  // Sizes up to 14 fit in the header byte; 15 says that the real size follows as a varint.
  if (size == 15) size = read_varint(reader);
  // Every element takes at least one byte except booleans and empty
  // structs' stop bytes: a size beyond the bytes left is damage.
  if (size > reader.bytes.size() - std::min(reader.pos, reader.bytes.size())) {
    fail(reader, "metadata announces a list longer than the file");
    // Size 0, so a caller's element loop does not run.
    return ListHeader{};
  }
  list.size = static_cast<std::uint32_t>(size);
  return list;
}

std::int64_t read_integer_field(CompactReader& reader, const FieldHeader& field) {
  if (!is_integer(field.type)) {
    fail(reader, "metadata field " + std::to_string(field.id) + " is not a number");
    return 0;
  }
  // A byte is stored raw, not as a zigzag varint: 0xFF is -1.
  if (field.type == CompactType::kByte) return static_cast<std::int8_t>(read_byte(reader));
  return read_zigzag(reader);
}

// The header's type code is itself the value, so nothing is consumed from the input.
bool read_bool_field(CompactReader& reader, const FieldHeader& field) {
  if (field.type == CompactType::kBoolTrue) return true;
  if (field.type == CompactType::kBoolFalse) return false;
  fail(reader, "metadata field " + std::to_string(field.id) + " is not a boolean");
  return false;
}

std::string read_binary_field(CompactReader& reader, const FieldHeader& field) {
  if (field.type != CompactType::kBinary) {
    fail(reader, "metadata field " + std::to_string(field.id) + " is not a text");
    return std::string();
  }
  return read_binary(reader);
}

namespace {

void skip_one(CompactReader& reader, CompactType type) {
  switch (type) {
    case CompactType::kBoolTrue:
    case CompactType::kBoolFalse:
      return;
    case CompactType::kByte:
      (void)read_byte(reader);
      return;
    case CompactType::kI16:
    case CompactType::kI32:
    case CompactType::kI64:
      (void)read_varint(reader);
      return;
    case CompactType::kDouble:
      skip_bytes(reader, 8);
      return;
    case CompactType::kBinary:
      // If the length cannot be read, skip_bytes sees the failure and leaves pos alone.
      skip_bytes(reader, read_varint(reader));
      return;
    case CompactType::kList: {
      const ListHeader list = read_list_header(reader);
      for (std::uint32_t i = 0; i < list.size && ok(reader); ++i) {
        // Booleans in lists take one byte each.
        if (list.element_type == CompactType::kBoolTrue ||
            list.element_type == CompactType::kBoolFalse) {
          (void)read_byte(reader);
        } else {
          // Goes through skip_value, not skip_one, so that each level of nesting is counted.
          skip_value(reader, list.element_type);
        }
      }
      return;
    }
    case CompactType::kStruct:
      read_struct(reader, [&](const FieldHeader& field) { skip_value(reader, field.type); });
      return;
  }
  // Without a known type the value's length is unknown too, so reading cannot go on after it.
  fail(reader, "metadata holds an unknown value type " + std::to_string(static_cast<int>(type)));
}

}  // namespace

// Counts lists as well as structs: nested lists push no field ids, so the limit in enter_struct
// would not stop them.
void skip_value(CompactReader& reader, CompactType type) {
  if (reader.skip_depth >= kMaxDepth) {
    fail(reader, "metadata is nested too deeply");
    return;
  }
  ++reader.skip_depth;
  skip_one(reader, type);
  --reader.skip_depth;
}

}  // namespace qv::tessary
