/*
 * Checks how a step parameter's JSON text is chosen, turned into raw bytes for its storage kind
 * and held against its limits. The text comes from the node or the descriptor's default, parsing
 * puts the bytes into a buffer owned by the plan, and the returned payload points at that buffer.
 * The tests take these stages one by one and then together through make_parameter_value, where the
 * exact error text also matters. Payloads must be read while their plan is alive. The last test
 * covers the number format used in the bound messages.
 */
#include "plan/parameter_values.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace qv::plan {
namespace {

using catalog::ParameterDescriptor;
using catalog::StorageKind;

// Gives the value's bytes as they lie in memory on this machine, which is the form payloads use.
// The type sets the length: a plain 5 would give the bytes of an int, so integer cases name
// std::int64_t explicitly.
template <typename T>
std::string bytes_of(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Takes the length from the payload and not from a terminator, so a false bool, a single zero
// byte, survives the comparison.
std::string payload_bytes(const Payload& payload) {
  return std::string(static_cast<const char*>(payload.data), payload.size);
}

// The expected bytes are compared only for texts that parse; the failing rows leave them empty.
struct ParseCase {
  const char* name;
  StorageKind kind;
  const char* text;
  bool ok;
  std::string bytes;  // if ok
};

// Integers up to 18446744073709551615 are accepted for i64 and keep their 64 bits, so
// 9223372036854775808 reads back as the smallest signed value and the largest as -1; one more is
// refused. A fraction or an exponent is refused even when the value is whole, as in 1.0 and 1e2.
// String kind strips the quotes from a JSON string but writes other JSON as compact text with
// sorted members, so null becomes the four letters "null". The zero byte of false is built by
// count because a literal would end at it.
const ParseCase kParseCases[] = {
    {"bool true", StorageKind::kBool, "true", true, std::string(1, '\1')},
    {"bool false", StorageKind::kBool, "false", true, std::string(1, '\0')},
    {"bool from 1", StorageKind::kBool, "1", false, ""},
    {"bool from 0", StorageKind::kBool, "0", false, ""},
    {"bool from string", StorageKind::kBool, "\"true\"", false, ""},
    {"bool from null", StorageKind::kBool, "null", false, ""},

    {"i64 small", StorageKind::kI64, "5", true, bytes_of<std::int64_t>(5)},
    {"i64 negative", StorageKind::kI64, "-42", true, bytes_of<std::int64_t>(-42)},
    {"i64 min", StorageKind::kI64, "-9223372036854775808", true,
     bytes_of(std::numeric_limits<std::int64_t>::min())},
    {"i64 max", StorageKind::kI64, "9223372036854775807", true,
     bytes_of(std::numeric_limits<std::int64_t>::max())},
    {"i64 just above signed max keeps bits", StorageKind::kI64, "9223372036854775808", true,
     bytes_of(std::numeric_limits<std::int64_t>::min())},
    {"i64 unsigned max reads back -1", StorageKind::kI64, "18446744073709551615", true,
     bytes_of<std::int64_t>(-1)},
    {"i64 beyond unsigned range", StorageKind::kI64, "18446744073709551616", false, ""},
    {"i64 below signed range", StorageKind::kI64, "-9223372036854775809", false, ""},
    {"i64 with fraction", StorageKind::kI64, "1.0", false, ""},
    {"i64 with exponent", StorageKind::kI64, "1e2", false, ""},
    {"i64 from string", StorageKind::kI64, "\"5\"", false, ""},
    {"i64 from bool", StorageKind::kI64, "true", false, ""},
    {"i64 from null", StorageKind::kI64, "null", false, ""},

    {"f64 from integer", StorageKind::kF64, "3", true, bytes_of(3.0)},
    {"f64 fraction", StorageKind::kF64, "2.5", true, bytes_of(2.5)},
    {"f64 exponent", StorageKind::kF64, "-1e-3", true, bytes_of(-1e-3)},
    {"f64 negative integer", StorageKind::kF64, "-9223372036854775808", true,
     bytes_of(-9223372036854775808.0)},
    {"f64 unsigned keeps full value", StorageKind::kF64, "18446744073709551615", true,
     bytes_of(18446744073709551615.0)},
    {"f64 from string", StorageKind::kF64, "\"3\"", false, ""},
    {"f64 from bool", StorageKind::kF64, "false", false, ""},
    {"f64 from null", StorageKind::kF64, "null", false, ""},

    {"string unquoted", StorageKind::kString, "\"abc\"", true, "abc"},
    {"string escapes", StorageKind::kString, "\"a\\\"b\\n\"", true, "a\"b\n"},
    {"string unicode escape as utf-8", StorageKind::kString, "\"caf\\u00e9\"", true, "caf\xC3\xA9"},
    {"string empty", StorageKind::kString, "\"\"", true, ""},
    {"string from number", StorageKind::kString, "5", true, "5"},
    {"string from null", StorageKind::kString, "null", true, "null"},
    {"string from object, sorted", StorageKind::kString, "{\"b\": 1, \"a\": [true, null]}", true,
     "{\"a\":[true,null],\"b\":1}"},
    {"no kind behaves as string", StorageKind::kNone, "\"abc\"", true, "abc"},
    {"no kind from array", StorageKind::kNone, "[1, 2]", true, "[1,2]"},

    {"json object members sorted", StorageKind::kJson, "{\"b\":1,\"a\":2}", true,
     "{\"a\":2,\"b\":1}"},
    {"json string keeps quotes", StorageKind::kJson, "\"abc\"", true, "\"abc\""},
    {"json non-ascii as utf-8", StorageKind::kJson, "\"\\u00e9\xC3\xA9\"", true,
     "\"\xC3\xA9\xC3\xA9\""},
    {"json white space dropped", StorageKind::kJson, " [ 1 , true ]\n", true, "[1,true]"},
    {"json null", StorageKind::kJson, "null", true, "null"},
    {"json number", StorageKind::kJson, "1.5", true, "1.5"},

    {"vector always fails", StorageKind::kVectorF64, "[1.0, 2.0]", false, ""},
    {"vector null fails", StorageKind::kVectorF64, "null", false, ""},

    {"trailing value", StorageKind::kJson, "1 2", false, ""},
    {"comment", StorageKind::kJson, "// note\n1", false, ""},
    {"empty text", StorageKind::kJson, "", false, ""},
    {"truncated", StorageKind::kJson, "{\"a\":", false, ""},
    {"trailing white space", StorageKind::kI64, "7 \n", true, bytes_of<std::int64_t>(7)},
    {"invalid utf-8 in a string", StorageKind::kString, "\"\xC3\x28\"", false, ""},
    {"invalid utf-8 in json", StorageKind::kJson, "[\"\xFF\"]", false, ""},
};

// A new plan for each case keeps the storage counts below independent of the cases before.
TEST(ParseParameterValue, BytesByStorageKind) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    ExecutionPlan plan;
    auto payload = parse_parameter_value(c.text, c.kind, plan);
    ASSERT_EQ(payload.has_value(), c.ok);
    if (!c.ok) {
      // A refused text must leave no buffer behind in the plan.
      EXPECT_TRUE(plan.parameter_storage.empty());
      continue;
    }
    // The payload carries the kind that was asked for, also for kNone, although its bytes are made
    // the way a string's are.
    EXPECT_EQ(payload->storage_kind, static_cast<std::int32_t>(c.kind));
    EXPECT_EQ(payload_bytes(*payload), c.bytes);
    // The bytes live in one exact-size buffer of the plan.
    ASSERT_EQ(plan.parameter_storage.size(), 1u);
    // An empty string still takes up an entry in the plan's storage, with size 0.
    EXPECT_EQ(plan.parameter_storage[0].size, c.bytes.size());
    // The payload only borrows this memory. It owns nothing and dangles once the plan's buffer is
    // gone.
    EXPECT_EQ(payload->data, plan.parameter_storage[0].bytes.get());
  }
}

// The brackets balance, so the text is well-formed JSON and only its depth can be the ground for
// refusal. A parser that recursed once per level without a limit could run out of stack here
// instead of returning an error.
TEST(ParseParameterValue, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ExecutionPlan plan;
  EXPECT_FALSE(parse_parameter_value(deep, StorageKind::kJson, plan));
  EXPECT_TRUE(plan.parameter_storage.empty());
}

// The IRI ends in the key, so a test node can supply the same parameter by key or by IRI.
ParameterDescriptor parameter(const char* key, StorageKind kind) {
  ParameterDescriptor p;
  p.iri = std::string("https://example.org/p#") + key;
  p.key = key;
  p.storage_kind = kind;
  return p;
}

// The default is JSON text, not a plain value: a string default has to bring its own quotes. The
// flag is set separately because it, and not the text, says that a default exists.
ParameterDescriptor with_default(ParameterDescriptor p, const char* json) {
  p.default_json = json;
  p.has_default = true;
  return p;
}

// Like the other modifiers here, takes and returns a copy, so that calls can be nested inside a
// table row.
ParameterDescriptor required(ParameterDescriptor p) {
  p.required = true;
  return p;
}

// The sources are tried in the order node value by key, node binding by IRI, descriptor default.
// If none applies, an optional parameter resolves to the text "null" and a required one is an
// error.
TEST(ResolveParameterValue, FirstSourceWins) {
  document::PipelineNode node;
  node.id = "n1";
  // Parameter k is set both by key and by IRI to show which wins. K2 differs from the parameter k2
  // only in case and must not be found.
  node.parameters = {{"k", "\"by key\""}, {"K2", "\"wrong case\""}};
  node.parameter_bindings = {{"https://example.org/p#k", "\"by iri\""},
                             {"https://example.org/p#b", "\"by iri\""}};

  struct Case {
    const char* name;
    ParameterDescriptor parameter;
    bool ok;
    const char* result;  // text, or the message
  };
  // The result is still unparsed JSON, so strings keep their quotes. A default satisfies a
  // required parameter: c with default 3 gives "3" and no error.
  const Case cases[] = {
      {"key before iri and default", with_default(parameter("k", StorageKind::kString), "\"d\""),
       true, "\"by key\""},
      {"iri before default", with_default(parameter("b", StorageKind::kString), "\"d\""), true,
       "\"by iri\""},
      {"default", with_default(parameter("c", StorageKind::kString), "\"d\""), true, "\"d\""},
      {"default even when required", required(with_default(parameter("c", StorageKind::kI64), "3")),
       true, "3"},
      {"keys are case-sensitive", parameter("k2", StorageKind::kString), true, "null"},
      {"optional without value", parameter("c", StorageKind::kJson), true, "null"},
      {"required without value", required(parameter("c", StorageKind::kI64)), false,
       "Missing required parameter 'c' for node n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = resolve_parameter_value(node, c.parameter);
    // Stops before the wrong side of the result is read: the value exists only on success, the
    // message only on failure.
    ASSERT_EQ(text.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*text, c.result);
    else
      EXPECT_EQ(text.error(), c.result);
  }
}

// An empty list, as the descriptor has by default, puts no restriction on the value.
ParameterDescriptor allowed(ParameterDescriptor p, std::vector<std::string> values) {
  p.allowed_values = std::move(values);
  return p;
}

// Either end may be left open with nullopt. A bound of 0 is a real bound, so it has to be told
// apart from an absent one.
ParameterDescriptor bounded(ParameterDescriptor p, std::optional<double> min,
                            std::optional<double> max) {
  p.min_value = min;
  p.max_value = max;
  return p;
}

// A null bound and a bound of "\"\"" are different cases: the first leaves the parameter to its
// default or to null, the second gives it an empty string.
struct ValueCase {
  const char* name;
  ParameterDescriptor parameter;
  const char* bound;  // the node's text under the key; null: unbound
  bool ok;
  std::string result;  // bytes, or the message
};

// The order is choose the text, parse it, refuse an empty required string, check allowed values,
// check bounds. An optional i64 without a value therefore fails at parsing, since its text "null"
// is no integer, while JSON and string kinds take "null" as their value. Allowed values apply to
// strings, bounds to i64 and f64. Bounds see the signed number: 18446744073709551615 is stored as
// -1 and falls below a minimum of 0. With min 5 and max 1, the value 3 breaks both and the minimum
// is reported.
const ValueCase kValueCases[] = {
    // Value selection and parsing failures.
    {"required without value", required(parameter("p", StorageKind::kString)), nullptr, false,
     "Missing required parameter 'p' for node n1"},
    {"optional bool without value", parameter("p", StorageKind::kBool), nullptr, false,
     "Failed to parse parameter 'p' for node n1"},
    {"optional i64 without value", parameter("p", StorageKind::kI64), nullptr, false,
     "Failed to parse parameter 'p' for node n1"},
    {"optional f64 without value", parameter("p", StorageKind::kF64), nullptr, false,
     "Failed to parse parameter 'p' for node n1"},
    {"optional json without value", parameter("p", StorageKind::kJson), nullptr, true, "null"},
    {"optional string without value", parameter("p", StorageKind::kString), nullptr, true, "null"},
    {"optional untyped without value", parameter("p", StorageKind::kNone), nullptr, true, "null"},
    {"malformed text", parameter("p", StorageKind::kJson), "{oops", false,
     "Failed to parse parameter 'p' for node n1"},
    {"wrong json type", parameter("p", StorageKind::kI64), "\"5\"", false,
     "Failed to parse parameter 'p' for node n1"},
    {"vector with default", with_default(parameter("v", StorageKind::kVectorF64), "[1.0]"), nullptr,
     false, "Failed to parse parameter 'v' for node n1"},
    {"vector bound", parameter("v", StorageKind::kVectorF64), "[1.0]", false,
     "Failed to parse parameter 'v' for node n1"},
    {"default parsed", with_default(parameter("p", StorageKind::kI64), "12"), nullptr, true,
     bytes_of<std::int64_t>(12)},

    // Required and empty.
    {"required empty string", required(parameter("p", StorageKind::kString)), "\"\"", false,
     "Missing required parameter 'p' for node n1"},
    {"optional empty string", parameter("p", StorageKind::kString), "\"\"", true, ""},
    {"required before allowed", required(allowed(parameter("p", StorageKind::kString), {"a"})),
     "\"\"", false, "Missing required parameter 'p' for node n1"},
    {"empty optional skips allowed", allowed(parameter("p", StorageKind::kString), {"a"}), "\"\"",
     true, ""},

    // Allowed values.
    {"allowed value", allowed(parameter("mode", StorageKind::kString), {"fast", "exact"}),
     "\"exact\"", true, "exact"},
    {"value not allowed",
     allowed(parameter("mode", StorageKind::kString), {"fast", "exact", "x y"}), "\"slow\"", false,
     "Invalid value for parameter 'mode' on node n1. Allowed: fast, exact, x y"},
    {"allowed is case-sensitive", allowed(parameter("mode", StorageKind::kString), {"fast"}),
     "\"Fast\"", false, "Invalid value for parameter 'mode' on node n1. Allowed: fast"},
    {"allowed needs whole text", allowed(parameter("mode", StorageKind::kString), {"fast"}),
     "\"fas\"", false, "Invalid value for parameter 'mode' on node n1. Allowed: fast"},
    {"allowed ignored for json", allowed(parameter("mode", StorageKind::kJson), {"fast"}),
     "\"slow\"", true, "\"slow\""},
    {"allowed ignored for untyped", allowed(parameter("mode", StorageKind::kNone), {"fast"}),
     "\"slow\"", true, "slow"},

    // Bounds, inclusive, printed as "%f".
    {"i64 below min", bounded(parameter("count", StorageKind::kI64), 1, std::nullopt), "0", false,
     "Parameter 'count' on node n1 must be >= 1.000000"},
    {"i64 at min", bounded(parameter("count", StorageKind::kI64), 1, std::nullopt), "1", true,
     bytes_of<std::int64_t>(1)},
    {"min zero", bounded(parameter("gain", StorageKind::kF64), 0, std::nullopt), "-0.5", false,
     "Parameter 'gain' on node n1 must be >= 0.000000"},
    {"negative min", bounded(parameter("gain", StorageKind::kF64), -10, std::nullopt), "-11", false,
     "Parameter 'gain' on node n1 must be >= -10.000000"},
    {"f64 above max", bounded(parameter("gain", StorageKind::kF64), std::nullopt, 2.5), "2.6",
     false, "Parameter 'gain' on node n1 must be <= 2.500000"},
    {"f64 at max", bounded(parameter("gain", StorageKind::kF64), std::nullopt, 2.5), "2.5", true,
     bytes_of(2.5)},
    {"min checked before max", bounded(parameter("gain", StorageKind::kF64), 5, 1), "3", false,
     "Parameter 'gain' on node n1 must be >= 5.000000"},
    {"unsigned above signed range is negative", bounded(parameter("n", StorageKind::kI64), 0, 1e30),
     "18446744073709551615", false, "Parameter 'n' on node n1 must be >= 0.000000"},
    {"bounds ignored for strings", bounded(parameter("s", StorageKind::kString), 10, 20), "\"5\"",
     true, "5"},
    {"bounds ignored for json", bounded(parameter("s", StorageKind::kJson), 10, 20), "5", true,
     "5"},
};

// Runs the whole chain for one parameter, so a row shows which stage speaks first when several
// would object.
TEST(MakeParameterValue, MessagesAndBytes) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    document::PipelineNode node;
    node.id = "n1";
    // An unbound case must leave the key out altogether; an entry with any text would hide the
    // default.
    if (c.bound != nullptr) node.parameters[c.parameter.key] = c.bound;
    // Declared inside the loop and before the payload, so it outlives the payload that points into
    // it.
    ExecutionPlan plan;
    auto payload = make_parameter_value(node, c.parameter, plan);
    ASSERT_EQ(payload.has_value(), c.ok) << (payload ? "" : payload.error());
    if (c.ok) {
      // Success must also keep the declared kind, since the bytes alone do not tell how to read
      // them.
      EXPECT_EQ(payload->storage_kind, static_cast<std::int32_t>(c.parameter.storage_kind));
      EXPECT_EQ(payload_bytes(*payload), c.result);
    } else {
      EXPECT_EQ(payload.error(), c.result);
    }
  }
}

// A null data pointer counts as an empty value, not as an error in itself. For a required string
// that is the same as a missing value.
TEST(CheckParameterValue, PayloadWithoutDataIsEmpty) {
  const Payload none{QV_STORAGE_STRING, 0, nullptr, 0};
  EXPECT_EQ(
      check_parameter_value(required(parameter("p", StorageKind::kString)), none, "n").error(),
      "Missing required parameter 'p' for node n");
  // Without bytes there is no number to compare, so the bounds 1 and 2 are skipped. Reading a
  // double first would follow the null pointer.
  EXPECT_TRUE(check_parameter_value(bounded(parameter("p", StorageKind::kF64), 1, 2), none, "n"));
}

// Compares against snprintf over ordinary values and the extremes, because the bound messages
// promise the "%f" look.
TEST(FormatFixed6, MatchesPrintfInTheCLocale) {
  // snprintf takes its decimal separator from the process locale. Without this line a comma locale
  // would change the expected text and fail the comparison.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
  // The sign survives rounding to zero: both -0.0 and -0.0000004 print as "-0.000000", while the
  // smallest positive double prints as "0.000000". 9007199254740993 has no exact double and is
  // stored as 9007199254740992, so that is the number printed.
  const double values[] = {0.0,
                           -0.0,
                           2.5,
                           -10.0,
                           1.0,
                           0.1,
                           1e-7,
                           123.4567895,
                           -0.0000004,
                           1e20,
                           9007199254740993.0,
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (double value : values) {
    // The largest double has 309 digits before the point; with sign, point, six decimals and
    // terminator it needs 318 characters.
    char expected[400];
    std::snprintf(expected, sizeof expected, "%f", value);
    EXPECT_EQ(format_fixed6(value), expected) << expected;
  }
  // These literals pin the format on their own, without leaning on snprintf. 1e20 can be written
  // out in full because a double holds it exactly.
  EXPECT_EQ(format_fixed6(0.0), "0.000000");
  EXPECT_EQ(format_fixed6(2.5), "2.500000");
  EXPECT_EQ(format_fixed6(-10.0), "-10.000000");
  EXPECT_EQ(format_fixed6(1e20), "100000000000000000000.000000");
}

}  // namespace
}  // namespace qv::plan
