#include "document/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace qv::document {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

const std::string kBom = "\xEF\xBB\xBF";
const std::string kDepthError = "nesting deeper than 512 levels";

struct ParseCase {
  const char* name;
  std::string text;
  std::string value;    // compact text of the parsed value, if ok
  std::string message;  // else the start of the error
  bool ok;
};

TEST(ParseJsonPrefix, ReadsOnlyTheFirstValue) {
  const ParseCase cases[] = {
      {"object then garbage", R"({"a":1} trailing words)", R"({"a":1})", "", true},
      {"two arrays", "[1,2] [3]", "[1,2]", "", true},
      {"scalar then more", "42 43", "42", "", true},
      {"string then deep arrays", "\"abc\" " + std::string(100000, '['), "\"abc\"", "", true},
      {"brackets inside strings", "[\"" + std::string(1000, '[') + "\"]",
       "[\"" + std::string(1000, '[') + "\"]", "", true},
      {"escaped quote inside string", R"(["a\"[[[", 1])", R"(["a\"[[[",1])", "", true},
      {"byte order mark", kBom + R"({"a":[]})", R"({"a":[]})", "", true},
      {"512 levels", nested_arrays(512), nested_arrays(512), "", true},
      {"513 levels", nested_arrays(513), "", kDepthError, false},
      {"100000 levels", std::string(100000, '['), "", kDepthError, false},
      {"100000 object levels", std::string(100000, '{'), "", kDepthError, false},
      {"deep after byte order mark", kBom + nested_arrays(100000), "", kDepthError, false},
      {"empty", "", "", "[json.exception.parse_error.101]", false},
      {"only white space", " \n\t", "", "[json.exception.parse_error.101]", false},
      {"comment", "// note\n{}", "", "[json.exception.parse_error.101]", false},
      {"not JSON", "pipeline:", "", "[json.exception.parse_error.101]", false},
      {"invalid UTF-8 in a string", "[\"a\xFF\"]", "", "[json.exception.parse_error.101]", false},
      {"number too large", "[1e400]", "", "[json.exception.out_of_range.406]", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_json_prefix(c.text);
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
    if (c.ok)
      EXPECT_EQ(result->dump(), c.value);
    else
      EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
  }
}

TEST(ParseJsonStrict, RefusesTrailingContent) {
  const ParseCase cases[] = {
      {"white space after", "{\"a\":1} \n", R"({"a":1})", "", true},
      {"garbage after", "{\"a\":1} x", "", "[json.exception.parse_error.101]", false},
      {"second value", "1 2", "", "[json.exception.parse_error.101]", false},
      {"deep", nested_arrays(100000), "", kDepthError, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_json_strict(c.text);
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(result->dump(), c.value);
    else
      EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
  }
}

TEST(CompactJson, WritesWithoutSpacesAndKeepsNonAscii) {
  auto value = parse_json_prefix(R"({ "b" : [1, 2.5, true, null], "a" : "größe" })");
  ASSERT_TRUE(value.has_value());
  auto text = compact_json(*value);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"a":"größe","b":[1,2.5,true,null]})");
}

TEST(CompactJson, InvalidUtf8IsAMessageNotAnException) {
  auto text = compact_json(Json("a\xFF"));
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("[json.exception.type_error.316]")) << text.error();
}

TEST(ReadFileText, ReadsBytesAndRefusesWhatIsNoFile) {
  test::ScratchDir dir;
  const std::string bytes("a\0b\r\n\xFF", 6);
  auto text = read_file_text(dir.write("f.bin", bytes));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, bytes);

  auto empty = read_file_text(dir.write("empty", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  EXPECT_FALSE(read_file_text(dir.file("missing")).has_value());
  EXPECT_FALSE(read_file_text(dir.path().string()).has_value());
}

}  // namespace
}  // namespace qv::document
