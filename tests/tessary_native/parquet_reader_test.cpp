// The store's reader against its writer: call files, large files of many
// pages and row groups with dictionaries, files of earlier versions, and
// damaged files, which give a message naming the file, never a crash.

#include "tessary_native/parquet_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessary_native/column_chunk.h"
#include "tessary_native/page_compression.h"
#include "tessary_native/parquet_file.h"

namespace qv::tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ScratchDir;

// The files in written_by_1_0 hold this run time too, so changing it breaks the test that reads
// them.
constexpr std::int64_t k20261215T10 = 1797328800000000;

// Building the string from iterators keeps zero bytes, which a C string would end at.
std::string write_bytes(const ScratchDir& dir, const std::string& name, const Bytes& bytes) {
  return dir.write(name, std::string(bytes.begin(), bytes.end()));
}

// ASSERT can't be used in a function that returns a value, so a failure is recorded and an empty
// block returned. Callers then fail on the row count before they index any row.
RowBlock read_back(const std::string& path) {
  auto source = open_parquet(path);
  EXPECT_TRUE(source.has_value()) << source.error();
  if (!source) return RowBlock{};
  auto block = read_whole_file(*source);
  // Closed before the result is looked at, so the file is released whether or not reading worked.
  close_parquet(*source);
  EXPECT_TRUE(block.has_value()) << block.error();
  return block ? std::move(*block) : RowBlock{};
}

// Presence is compared apart from content, because a null text and an empty one are different data
// that text alone may not tell apart.
void expect_same_rows(const RowBlock& actual, const RowBlock& expected) {
  ASSERT_EQ(row_count(actual), row_count(expected));
  EXPECT_EQ(actual.run_time.values, expected.run_time.values);
  EXPECT_EQ(actual.value.present, expected.value.present);
  EXPECT_EQ(actual.source_time.present, expected.source_time.present);
  for (std::size_t i = 0; i < row_count(actual); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(text_at(actual.name, i), text_at(expected.name, i));
    EXPECT_EQ(text_at(actual.pipeline_id, i), text_at(expected.pipeline_id, i));
    EXPECT_EQ(actual.pipeline_label.present[i], expected.pipeline_label.present[i]);
    EXPECT_EQ(text_at(actual.pipeline_label, i), text_at(expected.pipeline_label, i));
    EXPECT_EQ(actual.value_text.present[i], expected.value_text.present[i]);
    EXPECT_EQ(text_at(actual.value_text, i), text_at(expected.value_text, i));
    EXPECT_EQ(actual.status.present[i], expected.status.present[i]);
    EXPECT_EQ(text_at(actual.status, i), text_at(expected.status, i));
    // The number stored under a null has no meaning and may differ between the two blocks, so it
    // is compared only where a value is present.
    if (expected.value.present[i]) {
      EXPECT_EQ(actual.value.values[i], expected.value.values[i]);
    }
    if (expected.source_time.present[i]) {
      EXPECT_EQ(actual.source_time.values[i], expected.source_time.values[i]);
    }
  }
}

// The rows cover the combinations that are easy to lose: an empty text beside a missing one, an
// empty status, a row with a name and nothing else, and a negative zero. The label has a letter
// outside ASCII, which takes more than one byte.
MeasurementTable call_table() {
  MeasurementTable table;
  table.run_time = k20261215T10;
  table.pipeline_id = "line-1";
  table.pipeline_label = "Linie Süd";
  table.rows = {
      {"temp", 21.5, std::nullopt, k20261215T10 - 500000, "Good"},
      {"state", std::nullopt, "on", std::nullopt, std::nullopt},
      {"empty", std::nullopt, "", std::nullopt, ""},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"zero", -0.0, std::nullopt, std::nullopt, "Good"},
  };
  return table;
}

// The expected block comes straight from the table and not through a file, so the writer and
// reader are checked against their input.
TEST(ParquetReader, ReadsBackACallsFile) {
  ScratchDir dir;
  const MeasurementTable table = call_table();
  auto bytes = encode_measurement_file(table, 20);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  const std::string path = write_bytes(dir, "part.parquet", *bytes);
  expect_same_rows(read_back(path), block_of(table));
}

// Rows as a day of merging makes them: many, few distinct names, labels
// that change, stretches of nulls.
RowBlock many_rows(std::size_t count) {
  RowBlock block;
  for (std::size_t i = 0; i < count; ++i) {
    // Six rows share one run time, as if one call had stored six sensors: row 13 gets 13 / 6 = 2
    // whole seconds after the start.
    append_value(block.run_time, std::optional<std::int64_t>(k20261215T10 + i / 6 * 1000000));
    append_text(block.pipeline_id, std::string_view("line-1"));
    // The label is missing for the first 100 rows of every 5000, which gives long runs of nulls
    // and of values.
    append_text(block.pipeline_label,
                i % 5000 < 100 ? std::nullopt : std::optional<std::string_view>("L"));
    const std::string name = "sensor-" + std::to_string(i % 6);
    append_text(block.name, std::string_view(name));
    append_value(block.value, i % 7 == 0 ? std::nullopt : std::optional<double>(i * 0.25));
    const std::string text = "t" + std::to_string(i);
    // Present exactly where the value is null, on every seventh row, and different each time, so a
    // dictionary would save nothing.
    append_text(block.value_text,
                i % 7 == 0 ? std::optional<std::string_view>(text) : std::nullopt);
    append_value(block.source_time, std::optional<std::int64_t>(k20261215T10 + i));
    append_text(block.status, std::string_view(i % 50 == 0 ? "Uncertain" : "Good"));
  }
  return block;
}

// Builds a file of two row groups by hand from the encoder's pieces, then reads it group by group.
// Half of the rows fill more than one page but not more than two: with 1000 rows a page, 3017 rows
// would split into 1508 and 1509.
TEST(ParquetReader, ReadsBackManyPagesRowGroupsAndDictionaries) {
  ScratchDir dir;
  const RowBlock block = many_rows(3 * kRowsPerPage + 17);
  const std::vector<std::uint32_t> order = natural_order(block);
  const std::size_t half = order.size() / 2;
  // The magic must go in first and each group be appended before the next is encoded, because the
  // encoder is given the file's current size as the place where its group will start. The footer
  // comes last, once the metadata of both groups is known, and brings the closing length and magic
  // with it.
  Bytes file(std::begin(kParquetMagic), std::end(kParquetMagic));
  FileMetadata metadata;
  metadata.created_by = kCreatedBy;
  metadata.num_rows = static_cast<std::int64_t>(order.size());
  for (auto part : {std::span(order).first(half), std::span(order).subspan(half)}) {
    auto group = encode_row_group(block, part, false, static_cast<std::int64_t>(file.size()));
    ASSERT_TRUE(group.has_value()) << group.error();
    file.insert(file.end(), group->bytes.begin(), group->bytes.end());
    metadata.row_groups.push_back(group->metadata);
  }
  // The repetitive texts are dictionary-encoded; the unique ones are not.
  const auto& columns = metadata.row_groups[0].columns;
  EXPECT_TRUE(columns[1].dictionary && columns[2].dictionary && columns[3].dictionary &&
              columns[7].dictionary);
  EXPECT_FALSE(columns[5].dictionary);
  const Bytes footer = encode_footer(metadata);
  file.insert(file.end(), footer.begin(), footer.end());
  const std::string path = write_bytes(dir, "merged.parquet", file);

  std::vector<std::size_t> pages(kMeasurementColumns.size());
  auto source = open_parquet(path);
  ASSERT_TRUE(source.has_value()) << source.error();
  EXPECT_EQ(source->footer.row_groups.size(), 2u);
  RowBlock all;
  for (std::size_t g = 0; g < 2; ++g) {
    // The callback runs for each data page with its column's index, which lets the test count
    // pages that the returned block no longer shows.
    auto group = read_row_group(*source, g,
                                [&](std::size_t column, const StoredPageHeader& page,
                                    const RowBlock&, std::size_t, std::size_t) {
                                  ++pages[column];
                                  EXPECT_TRUE(page.statistics.has_value())
                                      << "every data page has its statistics";
                                });
    ASSERT_TRUE(group.has_value()) << group.error();
    // Groups are joined in file order, since the comparison below goes by position.
    for (std::size_t i = 0; i < row_count(*group); ++i) append_row(all, *group, i);
  }
  close_parquet(*source);
  // This holds only if natural_order leaves these rows in the order in which many_rows made them.
  expect_same_rows(all, block);
  // Two pages in each of the two groups.
  for (std::size_t pages_of_column : pages) EXPECT_EQ(pages_of_column, 4u);
}

// Stored files keep the reader honest about data that the present writer did not produce. The
// uncompressed one is read in every build.
TEST(ParquetReader, ReadsFilesOfVersionOneZero) {
  struct Fixture {
    const char* name;
    bool needs_zstd;
  };
  for (const Fixture& fixture :
       {Fixture{"uncompressed.parquet", false}, Fixture{"zstd.parquet", true}}) {
    SCOPED_TRACE(fixture.name);
    if (fixture.needs_zstd && page_codec() != Codec::kZstd) continue;  // no zstd in this build
    std::string path = QV_TEST_SOURCE_DIR;
    path += "/tessary_native/data/written_by_1_0/";
    path += fixture.name;
    const RowBlock block = read_back(path);
    // Guards the fixed indexes below, the highest of which is 5.
    ASSERT_EQ(row_count(block), 6u);
    EXPECT_EQ(text_at(block.name, 0), "temp");
    EXPECT_EQ(block.value.values[0], 21.5);
    EXPECT_EQ(text_at(block.status, 0), "Good");
    EXPECT_EQ(text_at(block.value_text, 2), "on");
    EXPECT_EQ(text_at(block.pipeline_label, 5), "Line One");
    EXPECT_EQ(block.run_time.values[5], k20261215T10);
  }
}

// A std::function is needed because some of the damages capture the footer's length and others
// capture nothing.
struct DamageCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  const char* reason;  // the message ends with it
};

// Each damage is aimed at one check of the reader, so the reason shows which check caught it.
// Those checks have an order: the ends of the file, the footer's length, the footer itself, then
// the columns.
TEST(ParquetReader, DamagedFilesNameTheFileAndTheReason) {
  auto bytes = encode_measurement_file(call_table(), 20);
  ASSERT_TRUE(bytes.has_value());
  // The last eight bytes are the footer's length, lowest byte first, and the magic. The bytes 2c
  // 01 00 00 would mean 300.
  std::uint32_t footer_length = 0;
  for (int i = 0; i < 4; ++i)
    footer_length |= std::uint32_t((*bytes)[bytes->size() - 8 + i]) << (8 * i);
  // In the case of the overlong footer, the byte changed is the third of the length. With 0x7f
  // there the length is at least 127 * 65536 = 8323072, far beyond this small file.
  const DamageCase cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "too short for a Parquet file"},
      {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); },
       "no Parquet magic at its ends (written only in part?)"},
      {"zeros at the end", [](Bytes& b) { std::fill(b.end() - 4, b.end(), 0); },
       "no Parquet magic at its ends (written only in part?)"},
      {"footer longer than the file", [](Bytes& b) { b[b.size() - 6] = 0x7f; },
       "the footer length points outside the file"},
      {"footer cut short",
       [&](Bytes& b) {
         // Only the final stop byte goes: a cut further in may land inside a
         // list's length, which reads as another damage, whose place varies
         // with what the footer holds.
         b.erase(b.end() - 9);
         // The stored length has to shrink with the footer. Left as it was, the footer would seem
         // to start one byte early, inside the column data, and fail for another reason.
         const std::uint32_t kept = footer_length - 1;
         for (int i = 0; i < 4; ++i)
           b[b.size() - 8 + i] = static_cast<std::uint8_t>(kept >> (8 * i));
       },
       "damaged footer: metadata ends early"},
      {"column data moved onto the magic",
       [&](Bytes& b) {
         // The first column's data page offset (field 9 after 7: delta 2,
         // i64; 4 zigzagged) made 0.
         const auto footer_start = b.end() - 8 - footer_length;
         for (auto it = footer_start; it + 1 < b.end(); ++it) {
           // The high half of 0x26 is the field delta 2 and the low half is 6, the compact
           // protocol's code for i64. Zigzag doubles a positive number, so the offset 4 is stored
           // as 8.
           if (*it == 0x26 && *(it + 1) == 0x08) {
             *(it + 1) = 0x00;
             // Only the first match is changed, which is why the message names the first column.
             break;
           }
         }
       },
       "column 'run_time' points outside the file"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Every case starts from a fresh copy, so damages don't add up.
    Bytes damaged = *bytes;
    c.damage(damaged);
    const std::string path = write_bytes(dir, "part.parquet", damaged);
    std::string message;
    // Damage to the ends or the footer shows on opening, a wrong column offset maybe only on
    // reading, so the message is taken from whichever step fails.
    auto source = open_parquet(path);
    if (!source) {
      message = source.error();
    } else {
      auto block = read_whole_file(*source);
      // Must come before the ASSERT, which would leave the test with the file still open.
      close_parquet(*source);
      ASSERT_FALSE(block.has_value());
      message = block.error();
    }
    EXPECT_EQ(message.rfind("damaged file '" + path + "': ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(c.reason)) << message;
  }
}

// A missing file is reported as one that can't be opened, not as damaged. Only the start is
// compared, since the system's own text differs between platforms.
TEST(ParquetReader, MissingFilesAreTheSystemsMessage) {
  ScratchDir dir;
  auto source = open_parquet(dir.file("none.parquet"));
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().rfind("cannot open '" + dir.file("none.parquet") + "': ", 0), 0u)
      << source.error();
}

}  // namespace
}  // namespace qv::tessary
