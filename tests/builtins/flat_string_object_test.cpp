// The lenient reader of the OPC UA reader's "nodes" object.

#include "builtins/flat_string_object.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using builtins::StringPairs;

struct FlatCase {
  const char* text;
  StringPairs pairs;
};

const FlatCase kFlatCases[] = {
    {R"({"a":"x"})", {{"a", "x"}}},
    {" \t\r\n{ \"a\" : \"x\" ,\n\"b\":\"y\" } trailing", {{"a", "x"}, {"b", "y"}}},
    {"{}", {}},
    {"  {  }  ", {}},
    {"", {}},
    {"[]", {}},
    {R"(x{"a":"b"})", {}},
    // Empty names or values are dropped, the rest is kept.
    {R"({"a":"1","b":"","c":"3"})", {{"a", "1"}, {"c", "3"}}},
    {R"({"":"1","c":"3"})", {{"c", "3"}}},
    // Duplicates stay, in text order.
    {R"({"a":"1","a":"2"})", {{"a", "1"}, {"a", "2"}}},
    // A non-string value ends the read.
    {R"({"a":5})", {}},
    {R"({"a":"1","b":5,"c":"3"})", {{"a", "1"}}},
    {R"({"a":"1","b":{"c":"d"}})", {{"a", "1"}}},
    {R"({"a":"1","b":true})", {{"a", "1"}}},
    {R"({"a":"1","b":null})", {{"a", "1"}}},
    // A backslash takes the next character literally; nothing is decoded.
    {R"({"n\"s":"v\\w"})", {{"n\"s", "v\\w"}}},
    {R"({"a":"x\ny"})", {{"a", "xny"}}},
    {R"({"a":"\u0041"})", {{"a", "u0041"}}},
    // Missing colon, unterminated text, backslash at the very end.
    {R"({"a" "x"})", {}},
    {R"({"a":"x)", {{"a", "x"}}},
    {R"({"a":"x\)", {{"a", "x"}}},
    {R"({"a":"x" "b":"y"})", {{"a", "x"}}},
    {R"({"ns=2;s=Temp":"temperature"})", {{"ns=2;s=Temp", "temperature"}}},
};

TEST(ParseFlatStringObject, Cases) {
  for (const FlatCase& c : kFlatCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(builtins::parse_flat_string_object(c.text), c.pairs);
  }
}

}  // namespace
}  // namespace qv::test
