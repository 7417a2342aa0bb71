// The compact-protocol encoder against bytes worked out by hand from the
// protocol's description.

#include "tessary_native/compact_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessary_native/parquet_metadata.h"

namespace qv::tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct VarintCase {
  std::uint64_t value;
  Bytes bytes;
};

// Each byte carries seven bits, lowest first, and its top bit says that more follow. 300 is 2 *
// 128 + 44, so it gives 0x2c with the top bit set (0xac), then 0x02. The largest value needs ten
// bytes: nine times seven bits leave one bit over.
TEST(CompactWriter, VarintsAreLittleEndianBase128) {
  const VarintCase cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {50399, {0xdf, 0x89, 0x03}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const VarintCase& c : cases) {
    SCOPED_TRACE(c.value);
    CompactWriter w;
    write_varint(w, c.value);
    EXPECT_EQ(w.bytes, c.bytes);
  }
}

// Non-negative n maps to 2n and negative n to -2n - 1, so small values of either sign give short
// varints. The two extremes check that the mapping does not overflow.
TEST(CompactWriter, ZigzagMapsSignToLowestBit) {
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {0, 0},
      {-1, 1},
      {1, 2},
      {-2, 3},
      {2147483647, 4294967294u},
      {-2147483648LL, 4294967295u},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(zigzag(value), expected);
  }
}

// The write function gets a fresh writer, so its first field id is counted from 0. It may leave a
// list or struct unfinished, as only the bytes so far are compared.
struct EncodeCase {
  const char* name;
  std::function<void(CompactWriter&)> write;
  Bytes bytes;
};

// A short field header holds the id step in its high half and the type in its low half: 0x15 is
// step 1, type i32, and the value 5 follows as zigzag 10 (0x0a).
TEST(CompactWriter, FieldsListsAndStructs) {
  const EncodeCase cases[] = {
      {"i32 field 1 = 5: short header, zigzag value",
       [](CompactWriter& w) { write_i32_field(w, 1, 5); },
       {0x15, 0x0a}},
      {"i64 field 3 = -1 after nothing: delta 3",
       [](CompactWriter& w) { write_i64_field(w, 3, -1); },
       {0x36, 0x01}},
      {"delta from the previous field",
       [](CompactWriter& w) {
         write_i32_field(w, 1, 0);
         // The step counts from the last id written: 3 - 1 = 2, giving 0x26 with type i64.
         write_i64_field(w, 3, 1);
       },
       {0x15, 0x00, 0x26, 0x02}},
      {"delta of 15 still short, 16 long",
       [](CompactWriter& w) {
         write_i32_field(w, 15, 0);
         // 31 - 15 = 16 does not fit in four bits, so the high half is 0 and the id follows as a
         // zigzag varint: 31 becomes 62 (0x3e).
         write_i32_field(w, 31, 0);
       },
       {0xf5, 0x00, 0x05, 0x3e, 0x00}},
      {"decreasing id needs the long form",
       [](CompactWriter& w) {
         write_i32_field(w, 5, 1);
         // Going from 5 back to 2 cannot be a short step, so the header is 0x05, then id 2 as
         // 0x04, then value 1 as 0x02.
         write_i32_field(w, 2, 1);
       },
       {0x55, 0x02, 0x05, 0x04, 0x02}},
      {"booleans live in the header",
       [](CompactWriter& w) {
         // True and false are two separate types, 1 and 2, so no value byte follows.
         write_bool_field(w, 1, true);
         write_bool_field(w, 2, false);
       },
       {0x11, 0x12}},
      {"binary: varint length then bytes",
       [](CompactWriter& w) { write_binary_field(w, 4, "abc"); },
       {0x48, 0x03, 'a', 'b', 'c'}},
      {"empty binary", [](CompactWriter& w) { write_binary_field(w, 1, ""); }, {0x18, 0x00}},
      {"short list of i32",
       [](CompactWriter& w) {
         // A short list header has the size in its high half and the element type in its low half:
         // 0x35 is three i32 values. Size 15 and up puts 0xf there and adds the size as a varint,
         // as the cases below show.
         begin_list_field(w, 2, CompactType::kI32, 3);
         write_i32_element(w, 1);
         write_i32_element(w, -1);
         write_i32_element(w, 3);
       },
       {0x29, 0x35, 0x02, 0x01, 0x06}},
      {"list of 14 keeps the short header",
       [](CompactWriter& w) { begin_list_field(w, 1, CompactType::kBinary, 14); },
       {0x19, 0xe8}},
      {"list of 15 needs the long header",
       [](CompactWriter& w) { begin_list_field(w, 1, CompactType::kBinary, 15); },
       {0x19, 0xf8, 0x0f}},
      {"list of 300 structs",
       [](CompactWriter& w) { begin_list_field(w, 1, CompactType::kStruct, 300); },
       {0x19, 0xfc, 0xac, 0x02}},
      {"nested struct restarts and restores the field ids",
       [](CompactWriter& w) {
         begin_struct_field(w, 1);
         write_i32_field(w, 1, 1);
         // Writes the stop byte and returns to the outer ids, so field 2 is again one step after
         // field 1 (0x15).
         end_struct(w);
         write_i32_field(w, 2, 2);
       },
       {0x1c, 0x15, 0x02, 0x00, 0x15, 0x04}},
      {"struct element in a list",
       [](CompactWriter& w) {
         begin_list_field(w, 1, CompactType::kStruct, 1);
         // An element struct has no field header, so its first field (0x15) comes right after the
         // list header 0x1c.
         begin_struct_element(w);
         write_i32_field(w, 1, 7);
         end_struct(w);
         write_i32_field(w, 2, 0);
       },
       {0x19, 0x1c, 0x15, 0x0e, 0x00, 0x15, 0x00}},
      {"empty struct is only the stop byte",
       [](CompactWriter& w) {
         // 0x8c is step 8, type struct; the stop byte follows at once.
         begin_struct_field(w, 8);
         end_struct(w);
       },
       {0x8c, 0x00}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CompactWriter w;
    c.write(w);
    EXPECT_EQ(w.bytes, c.bytes);
  }
}

// Sizes 10 and 8 appear as zigzag 0x14 and 0x10. The 0x2c steps from field 3 to 5 and opens the
// inner header, where 3 values and RLE both give 0x06. The two zeros at the end close the inner
// and then the outer struct.
TEST(ParquetMetadata, DataPageHeaderBytes) {
  // type DATA_PAGE, sizes 10 and 8, then the version 1 page header with 3
  // values, PLAIN values and RLE levels.
  const Bytes expected{0x15, 0x00, 0x15, 0x14, 0x15, 0x10, 0x2c, 0x15, 0x06,
                       0x15, 0x00, 0x15, 0x06, 0x15, 0x06, 0x00, 0x00};
  DataPageHeader header;
  header.uncompressed_size = 10;
  header.compressed_size = 8;
  header.num_values = 3;
  EXPECT_EQ(encode_page_header(header), expected);
}

}  // namespace
}  // namespace qv::tessary
