// The JSON texts the executor writes for multi-input ports.

#include "executor/payload_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace qv::executor {
namespace {

// Checks how single payloads, strings and whole multi-input objects are written as JSON text.
// Values are copied byte for byte into a small fixed buffer, wrapped in a payload that only points
// at that buffer, and rendered; the tables then compare the exact text. Because the payload
// borrows its bytes, the buffer must stay alive until rendering is done, which is why the tests
// hold each one in a named local.
struct Bytes {
  unsigned char data[16] = {};
  std::size_t size = 0;
};

template <typename T>
Bytes bytes_of(T value) {
  // The buffer holds 16 bytes and the copy is unchecked, so T must be trivially copyable and no
  // larger than that.
  Bytes b;
  std::memcpy(b.data, &value, sizeof value);
  b.size = sizeof value;
  return b;
}

Payload payload(std::int32_t kind, const Bytes& b) { return Payload{kind, 0, b.data, b.size}; }
// The size leaves out the terminating NUL, so "raw" is 3 bytes; text with a NUL inside would be
// cut there.
Payload payload(std::int32_t kind, const char* text) {
  return Payload{kind, 0, text, std::strlen(text)};
}

TEST(RenderPayloadJson, Kinds) {
  const Bytes t = bytes_of<unsigned char>(7), f = bytes_of<unsigned char>(0);
  const Bytes neg = bytes_of<std::int64_t>(-42);
  const Bytes big = bytes_of<std::int64_t>(std::numeric_limits<std::int64_t>::min());
  const Bytes third = bytes_of(1.0 / 3.0), large = bytes_of(1e20), small = bytes_of(1.5e-7);
  const Bytes whole = bytes_of(2.0), nan = bytes_of(std::nan("")),
              inf = bytes_of(-std::numeric_limits<double>::infinity());
  // Four bytes under an eight-byte kind: the size does not match, so both number kinds must give
  // null, not a misread value.
  const Bytes short4 = bytes_of<std::int32_t>(5);
  const struct {
    Payload payload;
    const char* json;
  } cases[] = {
      {Payload{}, "null"},
      {Payload{QV_STORAGE_STRING, 0, "x", 0}, "null"},
      {payload(QV_STORAGE_BOOL, t), "true"},
      {payload(QV_STORAGE_BOOL, f), "false"},
      {payload(QV_STORAGE_I64, neg), "-42"},
      {payload(QV_STORAGE_I64, big), "-9223372036854775808"},
      {payload(QV_STORAGE_I64, short4), "null"},
      {payload(QV_STORAGE_F64, short4), "null"},
      {payload(QV_STORAGE_F64, third), "0.333333333333333"},
      {payload(QV_STORAGE_F64, large), "1e+20"},
      {payload(QV_STORAGE_F64, small), "1.5e-07"},
      {payload(QV_STORAGE_F64, whole), "2"},
      // No JSON form: null keeps the object parseable.
      {payload(QV_STORAGE_F64, nan), "null"},
      {payload(QV_STORAGE_F64, inf), "null"},
      {payload(QV_STORAGE_STRING, "a\"b"), "\"a\\\"b\""},
      {payload(QV_STORAGE_NONE, "raw"), "\"raw\""},
      {payload(1, "one"), "\"one\""},
      {payload(QV_STORAGE_JSON, "{\"k\":[1,2]}"), "{\"k\":[1,2]}"},
      {payload(QV_STORAGE_VECTOR_F64, whole), "null"},
      {payload(9, "x"), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(render_payload_json(c.payload), c.json);
  }
}

TEST(EscapeJsonString, Bytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"\\", "\\\"\\\\"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\xC3\xA9\x80\xff", "\xC3\xA9\x80\xff"},  // high bytes pass unchanged
      {"/\x7f", "/\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_string(c.in), c.out);
}

// A repeated label is not merged: both "b" entries stay, in the order given. Labels are escaped
// like strings, while a JSON payload is inserted as it is.
TEST(BuildMultiInputJson, ObjectInDeliveryOrder) {
  const Bytes one = bytes_of(1.0);
  EXPECT_EQ(build_multi_input_json({}), "{}");
  EXPECT_EQ(build_multi_input_json({{"b", payload(QV_STORAGE_F64, one)},
                                    {"a", Payload{}},
                                    {"b", payload(QV_STORAGE_STRING, "s")},
                                    {"q\"\x01", payload(QV_STORAGE_JSON, "[]")}}),
            "{\"b\":1,\"a\":null,\"b\":\"s\",\"q\\\"\\u0001\":[]}");
}

}  // namespace
}  // namespace qv::executor
