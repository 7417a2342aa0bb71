// JSON data to measurement rows, and the ISO-8601 times of read values.

#include "tessary_native/measurement_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

// Table-driven checks of two conversions: JSON text goes through measurement_rows and comes back
// as rows or an error message, and time text goes through parse_iso8601_micros and comes back as
// microseconds or nothing. Expected rows are built with row() and compared by expect_rows, field
// by field and in order. The read-value cases tie the halves together, since a row's source time
// is itself a parsed time text. The last test goes the other way, from microseconds to text.
constexpr std::int64_t k20261215T10 = 1797328800000000;  // 2026-12-15T10:00:00Z

// Arguments follow the field order of MeasurementRow, so a case gives the leading fields it needs
// and the rest stay empty. A text row must pass std::nullopt for the number first.
MeasurementRow row(std::string name, std::optional<double> value = std::nullopt,
                   std::optional<std::string> text = std::nullopt,
                   std::optional<std::int64_t> source_time = std::nullopt,
                   std::optional<std::string> status = std::nullopt) {
  return MeasurementRow{std::move(name), value, std::move(text), source_time, std::move(status)};
}

struct RowsCase {
  const char* data;
  // In document order: {"z": 1, "a": 2} must give z before a. Objects of an array follow one
  // another, so a name may occur twice.
  std::vector<MeasurementRow> rows;
};

void expect_rows(const std::vector<MeasurementRow>& actual,
                 const std::vector<MeasurementRow>& expected) {
  // A wrong count ends this helper before the loop could index past the shorter vector. The
  // calling test still goes on with its next case.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].value, expected[i].value);
    EXPECT_EQ(actual[i].value_text, expected[i].value_text);
    EXPECT_EQ(actual[i].source_time, expected[i].source_time);
    EXPECT_EQ(actual[i].status, expected[i].status);
  }
}

TEST(MeasurementRows, MembersBecomeRows) {
  // A double has 53 bits of precision, so 9007199254740993 (2^53 + 1) comes back as
  // 9007199254740992. Booleans become 1.0 and 0.0; strings, objects and arrays leave the number
  // empty and go into the text, containers as JSON without spaces. A null keeps its row with both
  // fields empty. A bare NaN inside an array is quoted in the stored text, because JSON has no
  // such literal.
  const RowsCase cases[] = {
      {R"({"a": 1.5})", {row("a", 1.5)}},
      {R"({"big": 9007199254740993, "neg": -3})", {row("big", 9007199254740992.0), row("neg", -3)}},
      {R"({"on": true, "off": false})", {row("on", 1.0), row("off", 0.0)}},
      {R"({"s": "x"})", {row("s", std::nullopt, "x")}},
      {R"({"o": {"k": [1, "é"]}})", {row("o", std::nullopt, R"({"k":[1,"é"]})")}},
      {R"({"list": [1, 2.5]})", {row("list", std::nullopt, "[1,2.5]")}},
      {R"({"n": null})", {row("n")}},
      {R"({"z": 1, "a": 2})", {row("z", 1), row("a", 2)}},
      {R"({})", {}},
      {R"([])", {}},
      {R"([{"a": 1}, {}, {"a": 2, "b": "t"}])",
       {row("a", 1), row("a", 2), row("b", std::nullopt, "t")}},
      {R"({"": 1})", {row("", 1)}},
      // Non-finite numbers as JavaScript and Python write them: no value, the
      // word as its text, like the same words written as strings.
      {R"({"m": NaN, "p": Infinity, "n": -Infinity, "s": "-Infinity"})",
       {row("m", std::nullopt, "NaN"), row("p", std::nullopt, "Infinity"),
        row("n", std::nullopt, "-Infinity"), row("s", std::nullopt, "-Infinity")}},
      {R"({"w": [NaN, 1], "t": "NaN stays, Infinity too", "v": NaN})",
       {row("w", std::nullopt, R"(["NaN",1])"), row("t", std::nullopt, "NaN stays, Infinity too"),
        row("v", std::nullopt, "NaN")}},
      {R"({"r": {"value": Infinity, "sourceTimestamp": null, "statusCode": "Good"}})",
       {row("r", std::nullopt, "Infinity", std::nullopt, "Good")}},
  };
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(c.data);
    auto rows = measurement_rows(c.data);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    expect_rows(*rows, c.rows);
  }
}

TEST(MeasurementRows, ReadValuesCarryTheirTimeAndStatus) {
  // An object is unpacked when value, sourceTimestamp and statusCode are all there; further
  // members such as dataType leave no trace in the row. A time that is null, a number or
  // unparsable text costs the row its source time but not its value or status. A numeric status is
  // kept as text, so 0 becomes "0".
  const RowsCase cases[] = {
      {R"({"temp": {"value": 21.5, "dataType": "Double",
                    "sourceTimestamp": "2026-12-15T10:00:00.000Z",
                    "serverTimestamp": "2026-12-15T10:00:01.000Z", "statusCode": "Good"}})",
       {row("temp", 21.5, std::nullopt, k20261215T10, "Good")}},
      {R"({"id": {"value": "A-7", "sourceTimestamp": null, "statusCode": "Good"}})",
       {row("id", std::nullopt, "A-7", std::nullopt, "Good")}},
      {R"({"x": {"value": null, "sourceTimestamp": "yesterday",
                 "statusCode": "BadNodeIdUnknown"}})",
       {row("x", std::nullopt, std::nullopt, std::nullopt, "BadNodeIdUnknown")}},
      {R"({"x": {"value": [1], "sourceTimestamp": 5, "statusCode": 0}})",
       {row("x", std::nullopt, "[1]", std::nullopt, "0")}},
      {R"({"x": {"value": true, "sourceTimestamp": "2026-12-15T10:00:00Z", "statusCode": null}})",
       {row("x", 1.0, std::nullopt, k20261215T10)}},
      // Without all three members it is just an object value.
      {R"({"x": {"value": 1, "statusCode": "Good"}})",
       {row("x", std::nullopt, R"({"value":1,"statusCode":"Good"})")}},
  };
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(c.data);
    auto rows = measurement_rows(c.data);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    expect_rows(*rows, c.rows);
  }
}

struct RefusedCase {
  const char* data;
  // A prefix, because the JSON parser's own detail can follow the fixed part of the message.
  const char* message_start;
};

TEST(MeasurementRows, RefusesWhatIsNotObjects) {
  // One bad element refuses the whole array even when those before it were good: [{"a": 1}, 3]
  // reports element 1, counted from zero. 1e400 is well-formed JSON but exceeds the range of a
  // double, and is refused rather than stored as infinity.
  const RefusedCase cases[] = {
      {"not json", "data is not valid JSON: "},
      {"", "data is not valid JSON: "},
      {R"({"a": 1} trailing)", "data is not valid JSON: "},
      {R"({"a": 1e400})", "data is not valid JSON: "},
      {"42", "data must be a JSON object or an array of JSON objects, not number"},
      {R"("text")", "data must be a JSON object or an array of JSON objects, not string"},
      {"null", "data must be a JSON object or an array of JSON objects, not null"},
      {R"([{"a": 1}, 3])", "data array element 1 is not a JSON object but number"},
      {R"([[]])", "data array element 0 is not a JSON object but array"},
      // Only the whole words are non-finite numbers; the message is the original one.
      {R"({"a": NaNa})", "data is not valid JSON: [json.exception.parse_error.101]"},
      {R"({"a": Inf})", "data is not valid JSON: "},
      {R"({NaN: 1})", "data is not valid JSON: "},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.data);
    auto rows = measurement_rows(c.data);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().rfind(c.message_start, 0), 0u) << rows.error();
  }
}

// "{"a":" or "[" repeated, the innermost value, and the closings: `levels`
// containers in all.
std::string nested(std::size_t levels, bool objects, const std::string& inner = "1") {
  std::string text;
  // An object level takes five characters to open and one to close, so 1,000,000 levels around "1"
  // are 6,000,001 bytes. Arrays need just two per level.
  text.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"a":)" : "[";
  text += inner;
  text.append(levels, objects ? '}' : ']');
  return text;
}

// A step's output can nest as deep as it likes; the store refuses beyond 512
// levels with a message instead of recursing into a crash, and keeps what
// lies within the bound as text. Also with NaN in it, which parses twice.
TEST(MeasurementRows, NestingIsBoundedAtFiveHundredAndTwelveLevels) {
  const std::string too_deep = "data is nested deeper than 512 levels";
  // The wrapping {"m": ...} is a level too, so nested(512) inside it makes 513 and is refused,
  // while nested(511) makes 512 and is stored. The bare array must fail for its depth, although
  // its first element is no object either.
  const struct {
    const char* name;
    std::string data;
    bool stored;
  } cases[] = {
      {"objects, 1,000,000 levels", nested(1'000'000, true), false},
      {"arrays in an object, 1,000,000 levels", R"({"m":)" + nested(999'999, false) + "}", false},
      {"arrays, 1,000,000 levels", nested(1'000'000, false), false},
      {"objects, 513 levels", nested(513, true), false},
      {"arrays in an object, 513 levels, NaN inside", R"({"m":)" + nested(512, false, "NaN") + "}",
       false},
      {"objects, 512 levels", nested(512, true), true},
      {"arrays in an object, 512 levels, NaN inside", R"({"m":)" + nested(511, false, "NaN") + "}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = measurement_rows(c.data);
    if (!c.stored) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error(), too_deep);
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE((*rows)[0].value_text.has_value());
  }
}

struct TimeCase {
  const char* text;
  std::optional<std::int64_t> micros;
};

TEST(Iso8601, ParsesUtcAndOffsetsRefusesTheRest) {
  // An offset is subtracted to reach UTC: 11:00 at +01:00 and 04:30 at -0530 are both 10:00. A
  // text without a zone counts as UTC. Fraction digits beyond the sixth are cut, so .123456789
  // adds 123456 microseconds. The date must exist, which is why 29 February passes in 2024 and
  // fails in 2026.
  const TimeCase cases[] = {
      {"2026-12-15T10:00:00.000Z", k20261215T10},
      {"2026-12-15T10:00:00Z", k20261215T10},
      {"2026-12-15T10:00:00", k20261215T10},
      {"2026-12-15 10:00:00z", k20261215T10},
      {"2026-12-15T10:00:00.5Z", k20261215T10 + 500000},
      {"2026-12-15T10:00:00.123456789Z", k20261215T10 + 123456},
      {"2026-12-15T11:00:00+01:00", k20261215T10},
      {"2026-12-15T04:30:00-0530", k20261215T10},
      {"2024-02-29T00:00:00Z", 1709164800000000},
      {"1601-01-01T00:00:00Z", -11644473600000000},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T10:60:00Z", std::nullopt},
      {"2026-12-15", std::nullopt},
      {"2026-12-15T10:00:00.Z", std::nullopt},
      {"2026-12-15T10:00:00Zjunk", std::nullopt},
      {"2026-12-15T10:00:00+25:00", std::nullopt},
      {"26-12-15T10:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso8601_micros(c.text), c.micros);
  }
}

TEST(TimeText, FileNameAndPartitionTexts) {
  EXPECT_EQ(compact_time_text(0), "19700101T000000.000000Z");
  EXPECT_EQ(date_text(0), "1970-01-01");
  const std::int64_t t = 1797330153000000 + 123456;  // 2026-12-15T10:22:33.123456Z
  EXPECT_EQ(compact_time_text(t), "20261215T102233.123456Z");
  EXPECT_EQ(date_text(t), "2026-12-15");
  // Fourteen hours after 10:00 is midnight UTC: one microsecond earlier still belongs to the 15th,
  // and the exact instant opens the 16th.
  EXPECT_EQ(date_text(k20261215T10 + 14 * 3600 * 1000000LL - 1), "2026-12-15");
  EXPECT_EQ(date_text(k20261215T10 + 14 * 3600 * 1000000LL), "2026-12-16");
}

}  // namespace
}  // namespace qv::tessary
