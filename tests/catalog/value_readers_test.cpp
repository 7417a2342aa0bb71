/*
 * Checks the functions that turn a loosely typed JSON value into an optional number or boolean, a
 * list of texts or a type match. The readers of single values and texts take a value either plain
 * or wrapped one level deep in an object's "@value". A value of the wrong kind gives an empty
 * optional or is left out of the list, without an error. Reference lists look at "@id" instead and
 * throw when it holds something other than a string.
 */
#include "catalog/value_readers.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "document/vocabulary.h"

namespace qv::catalog {
namespace {

using document::Json;

Json json(const char* text) { return Json::parse(text); }

struct NumberCase {
  const char* text;
  // Empty means that no number could be read, which is not the same as zero: "0x" gives 0.0, "abc"
  // gives nothing.
  std::optional<double> value;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// One sign at most is taken, so "+-3" gives nothing. Overflow does not become infinity and
// underflow does not become zero, though "inf" spelled out is accepted. "-0x1.8p1" is -(1.5 * 2) =
// -3.
const NumberCase kNumberCases[] = {
    {"1.5e3abc", 1500.0},
    {" \t\n\v\f\r-2.5x", -2.5},
    {"+3", 3.0},
    {".5", 0.5},
    {"5.", 5.0},
    {"1e", 1.0},  // an exponent without digits is not part of the number
    {"1e+", 1.0},
    {"1,5", 1.0},  // "." is the decimal point whatever the locale says
    {"0x10", 16.0},
    {"-0x1.8p1", -3.0},
    {"0x", 0.0},  // the 0 is read, the x is not
    {"0xg", 0.0},
    {"inf", kInf},
    {"-Infinity", -kInf},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"abc", std::nullopt},
    {"+-3", std::nullopt},
    {"-+3", std::nullopt},
    {"--3", std::nullopt},
    {"e5", std::nullopt},
    {".", std::nullopt},
    {"1e999", std::nullopt},  // out of range
    {"-1e999", std::nullopt},
    {"1e-999", std::nullopt},
};

TEST(ParseNumberPrefix, ReadsLikeStrtodWithAPoint) {
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.text);
    auto value = parse_number_prefix(c.text);
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
      EXPECT_EQ(*value, *c.value);
    }
  }
  // NaN compares unequal to itself, so a table row for it would fail EXPECT_EQ.
  auto nan = parse_number_prefix("nan(1)rest");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseNumberPrefix, StopsAtAnEmbeddedNul) {
  // The literal is split because "\03" would be read as one octal escape. The length 4 keeps the
  // NUL and the 3 in the view; without it the view would end at the NUL.
  EXPECT_EQ(parse_number_prefix(std::string_view("12\0"
                                                 "3",
                                                 4)),
            12.0);
}

struct OptionalCase {
  const char* json;
  const char* expected;  // "unset", or the value as text
};

// Text is read by its numeric prefix, but booleans do not count as 0 or 1. The largest unsigned
// 64-bit integer rounds to the nearest double, 2^64.
TEST(ReadOptionalDouble, NumbersAndNumericText) {
  const OptionalCase cases[] = {
      {"2", "2"},
      {"-3", "-3"},
      {"1.25", "1.25"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {R"("1.5e3abc")", "1500"},
      {R"({"@value":"  -7"})", "-7"},
      {R"({"@value":0.5})", "0.5"},
      {R"("abc")", "unset"},
      {"true", "unset"},
      {"null", "unset"},
      {"[1]", "unset"},
      {"{}", "unset"},
      {R"({"@value":true})", "unset"},
      {R"({"@value":{"@value":1}})", "unset"},
  };
  for (const OptionalCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = read_optional_double(json(c.json));
    if (std::string(c.expected) == "unset") {
      EXPECT_FALSE(value.has_value());
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, std::stod(c.expected));
    }
  }
}

// Stricter than the double reader: numeric text and 4.0 are refused. 4294967297 is 2^32 + 1, so
// its low 32 bits give 1.
TEST(ReadOptionalInt, IntegersOnly) {
  const OptionalCase cases[] = {
      {"4", "4"},
      {"-7", "-7"},
      {R"({"@value":4})", "4"},
      {"4294967297", "1"},  // cut to 32 bits, no range check
      {"4.0", "unset"},
      {R"("4")", "unset"},
      {R"({"@value":4.0})", "unset"},
      {"true", "unset"},
      {"null", "unset"},
      {"[4]", "unset"},
      {R"({"value":4})", "unset"},
  };
  for (const OptionalCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = read_optional_int(json(c.json));
    if (std::string(c.expected) == "unset") {
      EXPECT_FALSE(value.has_value());
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, std::stoi(c.expected));
    }
  }
}

TEST(ReadOptionalBool, BooleansOnly) {
  EXPECT_EQ(read_optional_bool(json("true")), true);
  // An empty optional is unequal to false, so this also proves that a value was found.
  EXPECT_EQ(read_optional_bool(json(R"({"@value":false})")), false);
  EXPECT_FALSE(read_optional_bool(json(R"("true")")).has_value());
  EXPECT_FALSE(read_optional_bool(json("1")).has_value());
  EXPECT_FALSE(read_optional_bool(json("null")).has_value());
}

TEST(ReadReferenceList, TakesTheIdsOfObjects) {
  using List = std::vector<std::string>;
  // Only objects directly in the array count, in their order. The nested array is not entered, so
  // "d" is absent.
  EXPECT_EQ(
      read_reference_list(json(R"([{"@id":"a"},"b",{"x":1},5,{"@id":"c","y":2},[{"@id":"d"}]])")),
      (List{"a", "c"}));
  EXPECT_EQ(read_reference_list(json(R"({"@id":"a"})")), List{"a"});
  EXPECT_EQ(read_reference_list(json(R"({"id":"a"})")), List{});
  EXPECT_EQ(read_reference_list(json(R"("a")")), List{});
  EXPECT_EQ(read_reference_list(json(R"(["a","b"])")), List{});
  EXPECT_EQ(read_reference_list(json("null")), List{});
  // An "@id" that is present but not a string throws, whereas an element without one is skipped.
  EXPECT_THROW((void)read_reference_list(json(R"([{"@id":5}])")), Json::type_error);
  EXPECT_THROW((void)read_reference_list(json(R"({"@id":null})")), Json::type_error);
}

TEST(ReadTextList, StringsAndStringLiterals) {
  using List = std::vector<std::string>;
  EXPECT_EQ(read_text_list(json(R"("x")")), List{"x"});
  EXPECT_EQ(read_text_list(json(R"({"@value":"x"})")), List{"x"});
  EXPECT_EQ(read_text_list(json(R"(["a",{"@value":"b"},3,true,null,{"@value":4},["c"],"d"])")),
            (List{"a", "b", "d"}));
  EXPECT_EQ(read_text_list(json("[1,2]")), List{});
  EXPECT_EQ(read_text_list(json("5")), List{});
  EXPECT_EQ(read_text_list(json(R"({"@value":5})")), List{});
}

TEST(HasType, ComparesExpandedTexts) {
  const std::string ns(document::kVocabularyNamespace);
  const document::PrefixMap qv{{"qv", ns}};
  const document::PrefixMap other{{"qv", "urn:other#"}};
  // With no mapping, both the document's type and the wanted type stay "qv:ProcessingStep" and
  // still match.
  const document::PrefixMap none;
  struct TypeCase {
    const document::PrefixMap* prefixes;
    std::string type_json;
    bool is_step;
  };
  const TypeCase cases[] = {
      {&qv, R"("qv:ProcessingStep")", true},
      {&qv, R"(")" + ns + R"(ProcessingStep")", true},
      {&qv, R"([5,"qv:Other","qv:ProcessingStep"])", true},
      {&qv, R"(["qv:Other"])", false},
      {&qv, R"("qv:processingstep")", false},
      {&qv, R"({"@id":"qv:ProcessingStep"})", false},
      {&qv, R"([["qv:ProcessingStep"]])", false},
      {&qv, "[]", false},
      {&qv, "null", false},
      // The step type follows whatever the document maps qv to.
      {&other, R"("urn:other#ProcessingStep")", true},
      {&other, R"(")" + ns + R"(ProcessingStep")", false},
      {&none, R"("qv:ProcessingStep")", true},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type_json);
    EXPECT_EQ(has_type(*c.prefixes, Json::parse(c.type_json), "qv:ProcessingStep"), c.is_step);
  }
}

}  // namespace
}  // namespace qv::catalog
