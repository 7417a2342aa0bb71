// The standard steps' logic without the plugin boundary: picking a scalar out
// of reader JSON, the FIFO window, window statistics, the threshold event and
// numbers as the store's rows, and the reader's answer as the store's rows.

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "steps/fifo_window.h"
#include "steps/json_scalar.h"
#include "steps/number_row.h"
#include "steps/opcua_rows.h"
#include "steps/payload_io.h"
#include "steps/threshold_event.h"
#include "steps/window_statistics.h"

namespace qv::steps {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal to everything, itself included, so the tables that expect it are checked with
// std::isnan instead of EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One input with its expected outcome. When ok is false, value is not looked at and stands at 0;
// when ok is true, message is not looked at and stands empty.
struct ScalarCase {
  const char* name;
  const char* text;
  // Empty means that no member is named. That works while the object has exactly one member; with
  // two it is an error that lists them.
  const char* member;
  double value;         // if ok; NaN compares by isnan
  const char* message;  // else the exact line
  bool ok;
};

// Error lines are compared whole, so a change of wording, quoting or member order breaks a case.
// The two large integers pin the rounding: 18446744073709551615 is 2^64 - 1 and becomes 2^64,
// while -9007199254740993 lies halfway between two doubles and goes to the even one,
// -9007199254740992. Integer text counts as a number only with a 64-bit integer dataType beside
// it: "42" passes as Int64, but not as String or without a type.
const ScalarCase kScalarCases[] = {
    {"reader shape", R"({"temp":{"value":21.5,"dataType":"Double","statusCode":"Good"}})", "temp",
     21.5, "", true},
    {"only member when empty", R"({"temp":{"value":-3,"statusCode":"Good"}})", "", -3, "", true},
    {"plain number member", R"({"a":1,"b":2.25})", "b", 2.25, "", true},
    {"uncertain passes", R"({"t":{"value":7,"statusCode":"UncertainLastUsableValue"}})", "t", 7, "",
     true},
    {"no status passes", R"({"t":{"value":7}})", "t", 7, "", true},
    {"true is one", R"({"on":{"value":true,"statusCode":"Good"}})", "on", 1, "", true},
    {"false is zero", R"({"on":false})", "on", 0, "", true},
    {"reader NaN text", R"({"t":{"value":"NaN","statusCode":"Good"}})", "t", kNaN, "", true},
    {"reader infinity text", R"({"t":{"value":"-Infinity"}})", "t", -kInf, "", true},
    {"good numeric status", R"({"t":{"value":4,"statusCode":0}})", "t", 4, "", true},
    {"bad status", R"({"temp":{"value":null,"statusCode":"BadNodeIdUnknown"}})", "temp", 0,
     "JsonScalarToDoubleStep [member 'temp']: status is BadNodeIdUnknown", false},
    {"bad numeric status", R"({"t":{"value":1,"statusCode":2150891520}})", "t", 0,
     "JsonScalarToDoubleStep [member 't']: status is Bad (code 2150891520)", false},
    {"missing member", R"({"a":1,"b":2})", "temp", 0,
     "JsonScalarToDoubleStep [member 'temp']: no such member in the input (members: a, b)", false},
    {"several members, none named", R"({"a":1,"b":2})", "", 0,
     "JsonScalarToDoubleStep: input object has 2 members (a, b); set parameter 'member' to one "
     "of them",
     false},
    {"no members", "{}", "", 0, "JsonScalarToDoubleStep: input object has no members", false},
    {"not an object", "[1,2]", "", 0, "JsonScalarToDoubleStep: input is not a JSON object", false},
    {"number in text", R"({"t":{"value":"21.5"}})", "t", 0,
     R"(JsonScalarToDoubleStep [member 't']: value is a string ("21.5"), not a number)", false},
    // Beyond 2^53 the reader writes 64-bit integers as text; the nearest double is taken.
    {"UInt64 text", R"({"c":{"value":"18446744073709551615","dataType":"UInt64"}})", "c",
     18446744073709551616.0, "", true},
    {"Int64 text", R"({"c":{"value":"-9007199254740993","dataType":"Int64"}})", "c",
     -9007199254740992.0, "", true},
    {"Int64 text within 2^53", R"({"c":{"value":"42","dataType":"Int64"}})", "c", 42, "", true},
    {"integer text of a string variable", R"({"c":{"value":"42","dataType":"String"}})", "c", 0,
     R"(JsonScalarToDoubleStep [member 'c']: value is a string ("42"), not a number)", false},
    {"integer text without a data type", R"({"c":{"value":"42"}})", "c", 0,
     R"(JsonScalarToDoubleStep [member 'c']: value is a string ("42"), not a number)", false},
    {"Int64 text that is no integer", R"({"c":{"value":"4.5e3","dataType":"Int64"}})", "c", 0,
     R"(JsonScalarToDoubleStep [member 'c']: value is a string ("4.5e3"), not a number)", false},
    {"Int64 text with a sign only", R"({"c":{"value":"-","dataType":"Int64"}})", "c", 0,
     R"(JsonScalarToDoubleStep [member 'c']: value is a string ("-"), not a number)", false},
    {"null value", R"({"t":{"value":null,"statusCode":"Good"}})", "t", 0,
     "JsonScalarToDoubleStep [member 't']: value is null", false},
    {"array value", R"({"t":{"value":[1.5,2.5]}})", "t", 0,
     "JsonScalarToDoubleStep [member 't']: value is an array, not a number", false},
    {"object without value", R"({"t":{"statusCode":"Good"}})", "t", 0,
     R"(JsonScalarToDoubleStep [member 't']: member has no "value")", false},
};

TEST(ExtractJsonScalar, Cases) {
  for (const ScalarCase& c : kScalarCases) {
    SCOPED_TRACE(c.name);
    auto result = extract_json_scalar(c.text, c.member);
    // A mismatch ends the whole test, later cases included. It must, because below this line
    // *result is read only for a success and result.error() only for a failure. The mismatch can
    // go either way, so the message checks which side exists before it reads the error.
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
    // The NaN question has to come before the plain comparison, since EXPECT_EQ on two NaNs fails
    // even when the step answered correctly.
    if (!c.ok)
      EXPECT_EQ(result.error(), c.message);
    else if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(*result));
    else
      EXPECT_EQ(*result, c.value);
  }
}

// What a step's call throws becomes its own failure line, written from texts
// made beforehand: the handler itself allocates nothing.
TEST(CallGuarded, ThrowsBecomeTheStepsFailureLine) {
  // The texts carry no line end; the captured output below shows one after each of them.
  const ThrowLines lines{"S: out of memory", "S: unexpected exception"};
  // Capturing has to begin before the first guarded call and lasts until GetCapturedStderr, so the
  // final comparison sees the output of all three calls together.
  testing::internal::CaptureStderr();
  // The return type is spelled out because a lambda whose body only throws would otherwise return
  // void.
  EXPECT_EQ(call_guarded(lines, []() -> std::int32_t { throw std::bad_alloc(); }), 1);
  // An int is not derived from std::exception, so this passes only if the guard catches every type
  // and not just the standard ones.
  EXPECT_EQ(call_guarded(lines, []() -> std::int32_t { throw 7; }), 1);
  // A call that returns normally keeps its own code, here 2, and adds nothing to standard error.
  EXPECT_EQ(call_guarded(lines, [] { return std::int32_t{2}; }), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "S: out of memory\nS: unexpected exception\n");
}

// Only the step's own prefix is compared, because the rest of the line is the JSON parser's
// wording.
TEST(ExtractJsonScalar, MalformedJsonNamesTheParserError) {
  auto result = extract_json_scalar(R"({"t":)", "t");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("JsonScalarToDoubleStep: input is not valid JSON: "))
      << result.error();
}

// Input nested a million levels deep is parsed and let go without recursion:
// the step reports that the member holds no number instead of crashing.
TEST(ExtractJsonScalar, InputNestedAMillionLevelsGetsAMessage) {
  // Deep enough that one stack frame per level, in the parser or in the destructor of the parsed
  // value, would overflow an ordinary stack.
  constexpr std::size_t kLevels = 1'000'000;
  std::string arrays =
      R"({"t":)" + std::string(kLevels, '[') + "1" + std::string(kLevels, ']') + "}";
  std::string objects = R"({"t":)";
  for (std::size_t i = 0; i < kLevels; ++i) objects += R"({"a":)";
  // One closing brace more than kLevels: the loop opened kLevels objects inside the outer one that
  // holds "t".
  objects += "1" + std::string(kLevels + 1, '}');
  for (const std::string* text : {&arrays, &objects}) {
    auto result = extract_json_scalar(*text, "t");
    ASSERT_FALSE(result.has_value());
    // Only the prefix is compared, as the two inputs fail for different reasons: one member is an
    // array, the other an object without "value". The printed error is cut to 200 characters in
    // case it quotes the input.
    EXPECT_TRUE(result.error().starts_with("JsonScalarToDoubleStep [member 't']: "))
        << result.error().substr(0, 200);
  }
}

// Pushes into the caller's window and returns what it then holds. The window keeps its values
// between calls, so successive calls in a test build on each other.
std::vector<double> pushed(FifoWindow& window, std::initializer_list<double> values) {
  for (double v : values) push_value(window, v);
  // Sized before the copy because copy_oldest_first gets a bare pointer and cannot grow the
  // vector. The size is the number of values held, not the capacity: 2 after two pushes into a
  // window of 3.
  std::vector<double> out(window.values.size());
  copy_oldest_first(window, out.data());
  return out;
}

// One window runs through partly filled, just full and overwriting. After 1, 2, 3 the pushes of 4
// and 5 drop 1 and 2, which leaves 3, 4, 5.
TEST(FifoWindow, KeepsTheLastValuesOldestFirst) {
  FifoWindow window{3, {}, 0};
  EXPECT_EQ(pushed(window, {1, 2}), (std::vector<double>{1, 2}));
  EXPECT_FALSE(window_full(window));
  EXPECT_EQ(pushed(window, {3}), (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(window_full(window));
  EXPECT_EQ(pushed(window, {4, 5}), (std::vector<double>{3, 4, 5}));
  // More values than the window holds, in one go: 6 enters and is itself pushed out again by 9.
  EXPECT_EQ(pushed(window, {6, 7, 8, 9}), (std::vector<double>{7, 8, 9}));
}

// The smallest window: the oldest value is also the newest, so each push replaces the whole
// content.
TEST(FifoWindow, WindowOfOneHoldsTheLatestValue) {
  FifoWindow window{1, {}, 0};
  EXPECT_EQ(pushed(window, {5}), (std::vector<double>{5}));
  EXPECT_EQ(pushed(window, {6}), (std::vector<double>{6}));
}

struct StatsCase {
  const char* name;
  std::vector<double> values;
  // The exact text, key order and number format included; NaN and both infinities appear as null.
  const char* json;
  double stddev;  // checked as a double too: NaN by isnan
};

// The deviation divides by the count, not by the count less one. In the ordinary case the mean is
// 40 / 8 = 5, the squared distances add up to 32, and the root of 32 / 8 is 2. NaN values are left
// out of count and mean: 1, NaN, 3 gives count 2, mean 2 and deviation 1. With no value left, the
// count is 0 and the other figures are null.
const StatsCase kStatsCases[] = {
    {"ordinary",
     {2, 4, 4, 4, 5, 5, 7, 9},
     R"({"count":8,"nan_count":0,"mean":5.0,"min":2.0,"max":9.0,"stddev":2.0})",
     2},
    {"single value",
     {3.5},
     R"({"count":1,"nan_count":0,"mean":3.5,"min":3.5,"max":3.5,"stddev":0.0})",
     0},
    {"NaN skipped and counted",
     {1, kNaN, 3},
     R"({"count":2,"nan_count":1,"mean":2.0,"min":1.0,"max":3.0,"stddev":1.0})",
     1},
    {"only NaN",
     {kNaN, kNaN},
     R"({"count":0,"nan_count":2,"mean":null,"min":null,"max":null,"stddev":null})",
     kNaN},
    {"empty window",
     {},
     R"({"count":0,"nan_count":0,"mean":null,"min":null,"max":null,"stddev":null})",
     kNaN},
    {"infinity propagates",
     {1, kInf},
     R"({"count":2,"nan_count":0,"mean":null,"min":1.0,"max":null,"stddev":null})",
     kNaN},
    {"both infinities",
     {-kInf, kInf},
     R"({"count":2,"nan_count":0,"mean":null,"min":null,"max":null,"stddev":null})",
     kNaN},
};

TEST(WindowStatistics, Cases) {
  for (const StatsCase& c : kStatsCases) {
    SCOPED_TRACE(c.name);
    const WindowStatistics stats = compute_window_statistics(c.values);
    EXPECT_EQ(statistics_json(stats), c.json);
    // The JSON shows null for NaN and infinity alike, so the field itself is asked which of them
    // it holds.
    if (std::isnan(c.stddev))
      EXPECT_TRUE(std::isnan(stats.stddev));
    else
      EXPECT_DOUBLE_EQ(stats.stddev, c.stddev);
  }
}

// Reads the fields because the JSON text cannot tell an infinite mean from an undefined one. A
// single infinity carries into the mean; two of opposite sign add up to NaN, while the minimum
// stays well defined.
TEST(WindowStatistics, DoubleOutputsCarryTheIeeeValues) {
  const WindowStatistics up = compute_window_statistics(std::vector<double>{1, kInf});
  EXPECT_EQ(up.mean, kInf);
  EXPECT_EQ(up.max, kInf);
  EXPECT_EQ(up.min, 1);
  const WindowStatistics both = compute_window_statistics(std::vector<double>{-kInf, kInf});
  EXPECT_TRUE(std::isnan(both.mean));
  EXPECT_EQ(both.min, -kInf);
}

// The squares of these values are near 1e18, where neighbouring doubles lie 128 apart. Subtracting
// the squared mean from the mean of squares would lose the true variance of 2/3, so the statistics
// must work from differences.
TEST(WindowStatistics, LargeOffsetsKeepTheirSpread) {
  const WindowStatistics stats =
      compute_window_statistics(std::vector<double>{1e9 + 1, 1e9 + 2, 1e9 + 3});
  EXPECT_NEAR(stats.stddev, std::sqrt(2.0 / 3.0), 1e-6);
}

struct ThresholdCase {
  double value;
  double threshold;
  const char* direction;
  bool exceeded;
  const char* event;
};

// Both comparisons are strict: a value equal to the threshold does not exceed it in either
// direction. NaN exceeds nothing. Infinity does exceed 4, although the event can only show its
// value as null.
const ThresholdCase kThresholdCases[] = {
    {5, 4, "above", true, R"({"value":5.0,"threshold":4.0,"direction":"above","exceeded":true})"},
    {4, 4, "above", false, R"({"value":4.0,"threshold":4.0,"direction":"above","exceeded":false})"},
    {3, 4, "below", true, R"({"value":3.0,"threshold":4.0,"direction":"below","exceeded":true})"},
    {4, 4, "below", false, R"({"value":4.0,"threshold":4.0,"direction":"below","exceeded":false})"},
    {kNaN, 4, "above", false,
     R"({"value":null,"threshold":4.0,"direction":"above","exceeded":false})"},
    {kNaN, 4, "below", false,
     R"({"value":null,"threshold":4.0,"direction":"below","exceeded":false})"},
    {kInf, 4, "above", true,
     R"({"value":null,"threshold":4.0,"direction":"above","exceeded":true})"},
};

TEST(ThresholdCheck, Cases) {
  for (const ThresholdCase& c : kThresholdCases) {
    SCOPED_TRACE(c.event);
    auto direction = parse_direction(c.direction);
    // Stops here if the word did not parse, since *direction is read in the next lines.
    ASSERT_TRUE(direction.has_value());
    const bool exceeded = threshold_exceeded(c.value, c.threshold, *direction);
    EXPECT_EQ(exceeded, c.exceeded);
    // The builder is handed the verdict computed above, so this also ties the event's "exceeded"
    // to the comparison's result.
    EXPECT_EQ(threshold_event_json(c.value, c.threshold, *direction, exceeded), c.event);
  }
}

// The match is case-sensitive, and an empty word is refused rather than taken as a default
// direction.
TEST(ThresholdCheck, OnlyTheTwoDirectionsParse) {
  EXPECT_FALSE(parse_direction("Above").has_value());
  EXPECT_FALSE(parse_direction("").has_value());
}

// The payloads in kRowCases hold the addresses of these constants, not copies, so they live at
// namespace scope for as long as the table.
const double kRowDouble = 21.5;
const double kRowNaN = kNaN;
const double kRowInf = -kInf;
const std::int64_t kRowInteger = -9007199254740993;  // beyond 2^53: written exactly
const unsigned char kRowTrue = 7;                    // any non-zero byte is true
const double kRowVector[3] = {1, kInf, 0.1};
// The array has five bytes with its terminating zero; the payload below states 4, the text alone.
const char kRowText[] = "21.5";

// An empty json marks a case that must be refused; error is then compared in full.
struct RowCase {
  const char* name;
  Payload value;
  const char* json;   // empty when refused
  const char* error;  // when refused
};

// The last number of a payload is its size in bytes, and a vector's length follows from it: 24
// bytes are three doubles, while 12 are no whole number of them. A scalar's size must fit its
// kind, so a double of 4 bytes is refused. Text is refused even when it reads like a number.
const RowCase kRowCases[] = {
    {"double", {QV_STORAGE_F64, 0, &kRowDouble, 8}, R"({"t":21.5})", ""},
    {"NaN", {QV_STORAGE_F64, 0, &kRowNaN, 8}, R"({"t":"NaN"})", ""},
    {"minus infinity", {QV_STORAGE_F64, 0, &kRowInf, 8}, R"({"t":"-Infinity"})", ""},
    {"integer", {QV_STORAGE_I64, 0, &kRowInteger, 8}, R"({"t":-9007199254740993})", ""},
    {"boolean", {QV_STORAGE_BOOL, 0, &kRowTrue, 1}, R"({"t":true})", ""},
    {"vector in order",
     {QV_STORAGE_VECTOR_F64, 0, kRowVector, sizeof kRowVector},
     R"({"t[0]":1.0,"t[1]":"Infinity","t[2]":0.1})",
     ""},
    {"empty vector", {QV_STORAGE_VECTOR_F64, 0, nullptr, 0}, "", "is an empty vector"},
    {"vector of odd bytes",
     {QV_STORAGE_VECTOR_F64, 0, kRowVector, 12},
     "",
     "is a vector of 12 bytes, not a whole number of doubles"},
    {"double of four bytes",
     {QV_STORAGE_F64, 0, &kRowDouble, 4},
     "",
     "expected a double, an integer, a boolean or a vector, got F64 (kind 4) of 4 bytes"},
    {"text",
     {QV_STORAGE_STRING, 0, kRowText, 4},
     "",
     "expected a double, an integer, a boolean or a vector, got STRING (kind 5) of 4 bytes"},
    {"nothing",
     {},
     "",
     "expected a double, an integer, a boolean or a vector, got nothing (kind 0) of 0 bytes"},
};

TEST(NumberRow, Cases) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.name);
    auto row = number_row_json(c.value, "t");
    if (std::string(c.json).empty()) {
      // The streamed *row is evaluated only when the assertion fails, which is exactly when a row
      // exists; the same holds for row.error() further down.
      ASSERT_FALSE(row.has_value()) << *row;
      EXPECT_EQ(row.error(), c.error);
    } else {
      ASSERT_TRUE(row.has_value()) << row.error();
      EXPECT_EQ(*row, c.json);
    }
  }
}

// An empty message is what marks success, not filled rows: "no sample, no row" has both empty and
// must succeed with empty output.
struct RowsCase {
  const char* name;
  const char* answer;
  const char* rows;     // the exact output when ok; empty: no rows
  const char* message;  // else the error
};

// A member without "samples" is passed on whole, so the plain 3 of "n" stays a bare number. With
// "samples", the rows come from the samples and the outer value is not repeated. A dropped count
// above 0 adds a "c.dropped" row that borrows the sample's time t9. A gap from s to u is stamped
// with its start s and carries its end in the text.
const RowsCase kRowsCases[] = {
    {"plain read keeps each member",
     R"({"t":{"value":21.5,"sourceTimestamp":"2027-01-04T10:00:00Z","statusCode":"Good"},"n":3})",
     R"([{"t":{"value":21.5,"sourceTimestamp":"2027-01-04T10:00:00Z","statusCode":"Good"}},{"n":3}])",
     ""},
    {"one row per sample, in order",
     R"({"c":{"value":2,"samples":[{"value":1,"sourceTimestamp":"a","statusCode":"Good"},)"
     R"({"value":2,"sourceTimestamp":"b","statusCode":"Good"}],"dropped":0}})",
     R"([{"c":{"value":1,"sourceTimestamp":"a","statusCode":"Good"}},)"
     R"({"c":{"value":2,"sourceTimestamp":"b","statusCode":"Good"}}])",
     ""},
    {"no sample, no row", R"({"c":{"value":2,"samples":[],"dropped":0}})", "", ""},
    {"dropped samples are counted in a row of their own",
     R"({"c":{"value":9,"samples":[{"value":9,"sourceTimestamp":"t9","statusCode":"Good"}],)"
     R"("dropped":4}})",
     R"([{"c":{"value":9,"sourceTimestamp":"t9","statusCode":"Good"}},)"
     R"({"c.dropped":{"value":4,"sourceTimestamp":"t9","serverTimestamp":null,)"
     R"("statusCode":"Good"}}])",
     ""},
    {"a gap becomes a row with its reason",
     R"({"c":{"value":0,"samples":[],"dropped":0,"gaps":[{"since":"s","until":"u",)"
     R"("reason":"connection lost"}]}})",
     R"([{"c.gap":{"value":"until u: connection lost","sourceTimestamp":"s",)"
     R"("serverTimestamp":null,"statusCode":"BadNoCommunication"}}])",
     ""},
    {"not an object", "[1]", "", "input 'data' must be a JSON object, not array"},
    {"samples not an array", R"({"c":{"samples":3}})", "",
     "member 'c' has samples that are not an array"},
};

TEST(OpcuaRows, Cases) {
  for (const RowsCase& c : kRowsCases) {
    SCOPED_TRACE(c.name);
    auto rows = opcua_rows(c.answer);
    ASSERT_EQ(rows.has_value(), std::string(c.message).empty()) << (rows ? *rows : rows.error());
    if (rows) {
      EXPECT_EQ(*rows, c.rows);
    } else {
      EXPECT_EQ(rows.error(), c.message);
    }
  }
}

// The input breaks off after the colon. Only the step's prefix is compared, since the parser words
// the rest.
TEST(OpcuaRows, MalformedJsonNamesTheParserError) {
  auto rows = opcua_rows("{\"c\":");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().starts_with("input 'data' is not valid JSON: ")) << rows.error();
}

}  // namespace
}  // namespace qv::steps
