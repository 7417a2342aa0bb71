// The compact-protocol reader against the writer, and against damaged bytes:
// every problem is a message, never a read past the end or an endless loop.

#include "tessary_native/compact_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tessary_native/compact_writer.h"

namespace qv::tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

CompactReader reader_of(const Bytes& bytes) {
  CompactReader reader;
  reader.bytes = bytes;
  return reader;
}

// The ids and sizes cover both header forms: going from field 4 to 20 is a step of 16, too large
// for the short field header, and a list of 20 is too long for the short list header.
TEST(CompactReader, ReadsBackWhatTheWriterWrote) {
  CompactWriter w;
  write_i32_field(w, 1, -7);
  write_i64_field(w, 3, std::numeric_limits<std::int64_t>::min());
  write_bool_field(w, 4, true);
  write_binary_field(w, 20, "text");
  begin_struct_field(w, 21);
  write_i32_field(w, 1, 5);
  // Closes only the nested struct; the next field header counts from 21 again.
  end_struct(w);
  begin_list_field(w, 22, CompactType::kI32, 20);
  for (int i = 0; i < 20; ++i) write_i32_element(w, i * 1000);
  // Ends the outermost struct with the stop byte that read_struct needs to finish. The list needs
  // no closing call, since its header states its size.
  end_struct(w);

  CompactReader r = reader_of(w.bytes);
  std::vector<std::int64_t> integers;
  std::vector<std::int32_t> list;
  std::string text;
  bool flag = false;
  std::int64_t nested = 0;
  // The callback must consume the value of every field it is given, because the next header is
  // read from wherever it leaves the position.
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
      case 3:
        integers.push_back(read_integer_field(r, f));
        break;
      case 4:
        flag = read_bool_field(r, f);
        break;
      case 20:
        text = read_binary_field(r, f);
        break;
      case 21:
        // Ids inside the nested struct are its own, so its field 1 does not reach the outer case
        // 1.
        read_struct(r, [&](const FieldHeader& g) { nested = read_integer_field(r, g); });
        break;
      case 22: {
        const ListHeader header = read_list_header(r);
        // List elements have no headers of their own; each i32 is just a zigzag varint.
        for (std::uint32_t i = 0; i < header.size; ++i) {
          list.push_back(static_cast<std::int32_t>(read_zigzag(r)));
        }
        break;
      }
      default:
        FAIL() << "field " << f.id;
    }
  });
  ASSERT_TRUE(ok(r)) << r.error;
  EXPECT_EQ(integers, (std::vector<std::int64_t>{-7, std::numeric_limits<std::int64_t>::min()}));
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(nested, 5);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[19], 19000);
  // Ending at the last byte shows that the final stop byte was consumed too.
  EXPECT_EQ(r.pos, w.bytes.size());
}

// Field 2 reads as 42 only if skipping field 1 stops exactly at its end, across a struct, a list
// of structs, binaries and booleans, which have no value bytes after their header.
TEST(CompactReader, SkipsWhatTheCallerDoesNotRead) {
  CompactWriter w;
  begin_struct_field(w, 1);
  begin_list_field(w, 1, CompactType::kStruct, 2);
  for (int i = 0; i < 2; ++i) {
    begin_struct_element(w);
    write_binary_field(w, 1, "x");
    write_bool_field(w, 2, false);
    end_struct(w);
  }
  end_struct(w);
  write_i32_field(w, 2, 42);
  end_struct(w);
  CompactReader r = reader_of(w.bytes);
  std::int64_t kept = 0;
  read_struct(r, [&](const FieldHeader& f) {
    if (f.id == 2)
      kept = read_integer_field(r, f);
    else
      skip_value(r, f.type);
  });
  ASSERT_TRUE(ok(r)) << r.error;
  EXPECT_EQ(kept, 42);
}

// The bytes are read as the body of a struct, starting at a field header; the message must match
// the whole error text.
struct DamageCase {
  const char* name;
  Bytes bytes;
  const char* message;
};

TEST(CompactReader, DamagedBytesGiveOneMessage) {
  // A hundred levels must hit the depth limit before the bytes run out, or the error would be
  // "metadata ends early".
  Bytes deep;
  for (int i = 0; i < 100; ++i) deep.push_back(0x1c);  // struct field 1, nested
  // The first 0x19 is a field header (id step 1, type list). Each later one is a list header
  // announcing one element, itself a list.
  Bytes deep_lists{0x19};
  for (int i = 0; i < 100; ++i) deep_lists.push_back(0x19);  // list of one list, nested
  // The low half of a field header is the type: 0x18 is a binary, here claiming 5 bytes with 1
  // present, and 0x1d is type 13. The endless varint has eleven continuation bytes, while 64 bits
  // fit in ten. The long list states its size as 0xff 0xff 0x03, which is 127 + 127 * 128 + 3 *
  // 16384 = 65535, with no elements behind it.
  const DamageCase cases[] = {
      {"nothing at all", {}, "metadata ends early"},
      {"binary longer than the bytes", {0x18, 0x05, 'a'}, "metadata ends early"},
      {"endless varint",
       {0x15, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "metadata holds a malformed number"},
      {"list longer than the file",
       {0x19, 0xf5, 0xff, 0xff, 0x03},
       "metadata announces a list longer than the file"},
      {"structs nested without end", deep, "metadata is nested too deeply"},
      {"lists nested without end", deep_lists, "metadata is nested too deeply"},
      {"unknown value type", {0x1d, 0x00}, "metadata holds an unknown value type 13"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    CompactReader r = reader_of(c.bytes);
    skip_value(r, CompactType::kStruct);
    EXPECT_EQ(r.error, c.message);
  }
}

TEST(CompactReader, FieldsOfTheWrongTypeAreProblems) {
  CompactWriter w;
  write_binary_field(w, 1, "not a number");
  end_struct(w);
  CompactReader r = reader_of(w.bytes);
  // The returned number is discarded because only the error counts, and it must still be this one
  // after read_struct regains control.
  read_struct(r, [&](const FieldHeader& f) { (void)read_integer_field(r, f); });
  EXPECT_EQ(r.error, "metadata field 1 is not a number");
}

}  // namespace
}  // namespace qv::tessary
