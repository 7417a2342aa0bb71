// Pipeline ids as directory names, part file names, and texts cut to fit the
// caller's buffers.

#include "tessary_native/store_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "tessary_native/result_text.h"

namespace qv::tessary {
namespace {

struct IdCase {
  // A view rather than a C string, so that an id holding a zero byte keeps its full length.
  std::string_view id;
  const char* message;  // empty when accepted
};

TEST(PipelineId, OnlySafeSingleSegmentsPass) {
  using namespace std::string_view_literals;
  // Only the exact names "." and ".." are refused for their dots, so "..." and ".hidden" pass,
  // while "../up" is reported for its separator. Control characters are expected escaped in the
  // message (a tab as the four characters \x09), whereas bytes that are not UTF-8 come back raw.
  // The overlong case spells '/' in two bytes, which a plain search for '/' would not find. The sv
  // suffix on the nul case matters: without it the id would end at the zero byte and be the
  // acceptable "nul".
  const IdCase cases[] = {
      {"line-1", ""},
      {"Linie Süd", ""},
      {"a.b", ""},
      {"...", ""},
      {".hidden", ""},
      {"", "pipeline id is empty"},
      {".", "pipeline id '.' is not a directory name"},
      {"..", "pipeline id '..' is not a directory name"},
      {"a/b", "pipeline id 'a/b' contains a path separator"},
      {"/abs", "pipeline id '/abs' contains a path separator"},
      {"../up", "pipeline id '../up' contains a path separator"},
      {"a\\b", "pipeline id 'a\\b' contains a path separator"},
      {"tab\there", "pipeline id 'tab\\x09here' contains a control character"},
      {"nul\0x"sv, "pipeline id 'nul\\x00x' contains a control character"},
      {"del\x7f", "pipeline id 'del\\x7f' contains a control character"},
      {"bad\xff", "pipeline id 'bad\xff' is not valid UTF-8"},
      {"over\xc0\xaflong", "pipeline id 'over\xc0\xaflong' is not valid UTF-8"},
      {"surrogate\xed\xa0\x80", "pipeline id 'surrogate\xed\xa0\x80' is not valid UTF-8"},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    auto checked = check_pipeline_id(c.id);
    // error() is evaluated only when the expectation fails, which is when there is an error to
    // read.
    if (c.message[0] == '\0') {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.message);
    }
  }
}

// The id is 101 characters long and its only fault is the last one, past the 64 that the message
// quotes. The check must therefore look at the whole id and shorten only the quotation.
TEST(PipelineId, LongIdsAreQuotedShortened) {
  const std::string id(100, 'a');
  auto checked = check_pipeline_id(id + "/");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(),
            "pipeline id '" + std::string(64, 'a') + "...' contains a path separator");
}

TEST(StorePaths, PartitionAndFileNames) {
  const std::int64_t t = 1797330153000000 + 123456;  // 2026-12-15T10:22:33.123456Z
  const std::string sep(1, kPathSeparator);
  EXPECT_EQ(partition_directory("/w", "line-1", t),
            "/w" + sep + "line-1" + sep + "date=2026-12-15");
  // A workspace that already ends in a slash must not get a second separator.
  EXPECT_EQ(partition_directory("/w/", "line-1", t), "/w/line-1" + sep + "date=2026-12-15");
  // The number is padded to at least six digits, not cut to six: 7 becomes 000007, and 1234567
  // keeps all seven digits.
  EXPECT_EQ(part_file_name(t, 7), "part-20261215T102233.123456Z-000007.parquet");
  EXPECT_EQ(part_file_name(t, 1234567), "part-20261215T102233.123456Z-1234567.parquet");
  EXPECT_EQ(temporary_file_name("part-x.parquet"), ".part-x.parquet.tmp");
}

struct CopyCase {
  const char* name;
  std::string text;
  std::string copied;
};

TEST(ResultText, CutsAtCharacterBoundariesAndAlwaysTerminates) {
  // With a capacity of 8, seven bytes of text fit beside the zero byte. A longer text keeps at
  // most four bytes before the "...". In the two-byte case 'a' and one character take three bytes
  // and the next would end at five, so it is dropped whole.
  const CopyCase cases[] = {
      {"fits", "abc", "abc"},
      {"fits exactly with the zero byte", "abcdefg", "abcdefg"},
      {"one byte too long", "abcdefgh", "abcd..."},
      {"cut before a two-byte character", "a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "a\xc3\xa9..."},
      {"cut before a four-byte character", "abc\xf0\x9f\x98\x80xyz", "abc..."},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the capacity passed to copy_text, to catch an overrun. Filling with 'X'
    // also means that the terminating zero has to come from copy_text.
    char buffer[9];
    std::memset(buffer, 'X', sizeof buffer);
    copy_text(buffer, 8, c.text);
    EXPECT_EQ(std::string(buffer), c.copied);
    EXPECT_EQ(buffer[8], 'X') << "wrote past the capacity";
  }
}

TEST(ResultText, WholeTextOrNothing) {
  char buffer[8];
  copy_whole_text(buffer, sizeof buffer, "/a/b.pq");
  EXPECT_STREQ(buffer, "/a/b.pq");
  // Eight characters leave no room for the zero byte. The buffer still holds the previous path, so
  // an empty result shows that it was cleared and not merely left alone.
  copy_whole_text(buffer, sizeof buffer, "/a/bc.pq");
  EXPECT_STREQ(buffer, "");
}

}  // namespace
}  // namespace qv::tessary
