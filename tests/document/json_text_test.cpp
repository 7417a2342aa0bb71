/*
 * Checks the JSON text layer: parsing from memory, writing compact text, and reading files. The
 * parsing tests fix where reading stops, how trailing text is treated and the nesting limit, and
 * the file tests repeat this for input read in pieces under a size limit. Failures must come back
 * as messages, not exceptions, and a file that cannot be opened is kept apart from one that cannot
 * be parsed. The system's reason for a refused open is state kept between reads, so tests clear it
 * before relying on it.
 */
#include "document/json_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace qv::document {
namespace {

// A depth of 3 gives "[[[]]]". The text is balanced, so only the depth can make it fail.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The three bytes of the UTF-8 byte order mark, which the parser has to skip in front of a value.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kDepthError = "nesting deeper than 512 levels";

// The message is only the start of the error because the JSON library's description follows it.
struct ParseCase {
  const char* name;
  std::string text;
  std::string value;    // compact text of the parsed value, if ok
  std::string message;  // else the start of the error
  bool ok;
};

TEST(ParseJsonPrefix, ReadsOnlyTheFirstValue) {
  // Depth counts only in the first value and outside strings: 100000 brackets after "abc" or 1000
  // inside a string do no harm. 512 levels pass and 513 fail. The unclosed rows of 100000 brackets
  // must report the depth, not the missing end.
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

// The counterpart of the prefix parser: only white space may follow the value, so "1 2" fails here
// where the prefix parser would return 1.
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
  // The keys are given as b, a and come out as a, b, because the object keeps its members sorted
  // by key.
  auto value = parse_json_prefix(R"({ "b" : [1, 2.5, true, null], "a" : "größe" })");
  ASSERT_TRUE(value.has_value());
  auto text = compact_json(*value);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"a":"größe","b":[1,2.5,true,null]})");
}

TEST(CompactJson, InvalidUtf8IsAMessageNotAnException) {
  // The value is built without a look at its bytes. The invalid UTF-8 is noticed only on writing,
  // where the library throws and compact_json has to turn that into an error.
  auto text = compact_json(Json("a\xFF"));
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("[json.exception.type_error.316]")) << text.error();
}

struct FileCase {
  const char* name;
  std::string content;
  std::size_t max_bytes;
  std::string value;    // compact text of the parsed value, if ok
  std::string message;  // else the start of the parse error
  bool ok;
};

TEST(ReadJsonFile, ParsesTheFirstValueWithinTheSizeLimit) {
  const std::string kTooLarge = "document larger than 8 bytes";
  // The limit applies to what the first value needs: "[1,2,33]" is 8 bytes and passes with a limit
  // of 8, even with more text behind it, while "[1,2,333]" is 9 and fails. Leading white space
  // counts too. In "escaped quotes across buffers" the backslash is at offset 65536 (2 + 65534)
  // and its quote right after it, so the escape state must survive a change of buffer there.
  const FileCase cases[] = {
      {"object", R"({"a":[1,2]})", kMaxDocumentBytes, R"({"a":[1,2]})", "", true},
      {"trailing garbage not read", "[1] \x01\x02 garbage", kMaxDocumentBytes, "[1]", "", true},
      {"byte order mark", kBom + "[]", kMaxDocumentBytes, "[]", "", true},
      {"value ends at the limit", "[1,2,33]", 8, "[1,2,33]", "", true},
      {"value ends after the limit", "[1,2,333]", 8, "", kTooLarge, false},
      {"white space past the limit", std::string(9, ' ') + "[]", 8, "", kTooLarge, false},
      {"garbage behind a value at the limit", "[1,2,33]xxxxxxxx", 8, "[1,2,33]", "", true},
      {"empty", "", kMaxDocumentBytes, "", "[json.exception.parse_error.101]", false},
      {"zero bytes", std::string(64, '\0'), kMaxDocumentBytes, "",
       "[json.exception.parse_error.101]", false},
      {"unclosed", R"({"a":)", kMaxDocumentBytes, "", "[json.exception.parse_error.101]", false},
      {"too deep", nested_arrays(513), kMaxDocumentBytes, "", kDepthError, false},
      // Depth is refused even where the syntax fails first, as from memory.
      {"deep objects without keys", std::string(100000, '{'), kMaxDocumentBytes, "", kDepthError,
       false},
      {"number too large", "[1e400]", kMaxDocumentBytes, "", "[json.exception.out_of_range.406]",
       false},
      // The file is read a buffer at a time; values and counts go on across buffers.
      {"string longer than a buffer", "[\"" + std::string(200000, 'x') + "\"]", kMaxDocumentBytes,
       "[\"" + std::string(200000, 'x') + "\"]", "", true},
      {"escaped quotes across buffers",
       "[\"" + std::string(65534, 'x') + "\\\"[[\"]" + std::string(70000, '['), kMaxDocumentBytes,
       "[\"" + std::string(65534, 'x') + "\\\"[[\"]", "", true},
      {"deep after an error far into the file",
       "[\"" + std::string(200000, 'x') + "\" x " + std::string(100000, '['), kMaxDocumentBytes, "",
       kDepthError, false},
      {"limit beyond the first buffer", "[\"" + std::string(100000, 'x') + "\"]", 70000, "",
       "document larger than 70000 bytes", false},
  };
  test::ScratchDir dir;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is written again for each case, so only one of them is on disk at a time.
    auto result = read_json_file(dir.write("f.json", c.content), c.max_bytes);
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().description);
    if (c.ok) {
      EXPECT_EQ(result->dump(), c.value);
    } else {
      // Size, depth and syntax failures all count as opened; only a failed open clears this flag.
      EXPECT_TRUE(result.error().opened);
      EXPECT_TRUE(result.error().description.starts_with(c.message)) << result.error().description;
    }
  }
}

TEST(ReadJsonFile, WhatCannotBeOpenedIsNoParseFailure) {
  test::ScratchDir dir;
  // A directory is treated like a missing file, even on systems where opening one can succeed at
  // first.
  for (const std::string& path : {dir.file("missing"), dir.path().string()}) {
    SCOPED_TRACE(path);
    auto result = read_json_file(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().opened);
  }
}

// An endless device ends in a parse error at its first byte, not in memory
// that grows until the process is killed.
TEST(ReadJsonFile, EndlessDeviceFailsAtOnce) {
  // A zero byte can't begin a JSON value, so the first one already settles the result.
  auto result = read_json_file("/dev/zero");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().opened);
  EXPECT_TRUE(result.error().description.starts_with("[json.exception.parse_error.101]"))
      << result.error().description;
}

// A pipe whose writer stays open: the value is complete, so reading stops
// there instead of waiting for the end of the stream.
TEST(ReadJsonFile, StopsAfterTheValueWhileThePipeStaysOpen) {
  QV_SKIP_ON_WINDOWS("the test makes a FIFO");
  test::ScratchDir dir;
  const std::string fifo = dir.file("pipe");
  auto made = platform::run_process({"mkfifo", fifo}, {}, std::chrono::seconds(10));
  ASSERT_TRUE(made.has_value() && made->exit_code == 0);
  std::promise<void> read_done;
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of its
  // own.
  std::thread writer([&fifo, done = read_done.get_future()] {
    std::ofstream out(fifo, std::ios::binary);
    // Without the flush the text could stay in the stream's buffer while both sides wait for each
    // other.
    out << R"({"@graph": [1, 2]})" << std::flush;
    done.wait();  // the writer's end stays open until the reader has finished
  });
  auto result = read_json_file(fifo);
  // Lets the writer close its end. It must come before join, because the writer waits for it and
  // join would never return. Both come before the assertions, as an early return with the thread
  // still joinable would end the program.
  read_done.set_value();
  writer.join();
  ASSERT_TRUE(result.has_value()) << result.error().description;
  EXPECT_EQ(result->dump(), R"({"@graph":[1,2]})");
}

// The reason "--debug" adds belongs to the file a failed stage's message
// names: a refused open notes it, a parse failure clears it, a good file
// leaves it (a context walk goes on past a failure and still reports it).
TEST(ReadJsonFile, TheSystemsReasonFollowsTheLastRefusal) {
  test::ScratchDir dir;
  const std::string good = dir.write("good.json", "{}");
  const std::string broken = dir.write("broken.json", "{");
  const std::string missing = dir.file("missing.json");
  const std::string directory = dir.path().string();
  struct Step {
    std::string path;
    bool refused;  // a reason is noted after this read
  };
  // In {missing, good} the reason is still there after the good file, while in {missing, broken}
  // the parse failure removes it.
  const std::vector<std::vector<Step>> sequences = {
      {{missing, true}},
      {{directory, true}},
      {{good, false}},
      {{broken, false}},
      {{missing, true}, {good, true}},
      {{missing, true}, {broken, false}},
      {{broken, false}, {missing, true}},
  };
  for (const auto& sequence : sequences) {
    // Each sequence starts without a reason, so nothing carries over from the one before.
    clear_file_refusal();
    for (const Step& step : sequence) {
      SCOPED_TRACE(step.path);
      // Only the reason left behind matters here, so the result is dropped on purpose.
      static_cast<void>(read_json_file(step.path));
      EXPECT_EQ(!last_file_refusal().empty(), step.refused) << last_file_refusal();
    }
  }
#if !defined(_WIN32)
  clear_file_refusal();
  static_cast<void>(read_json_file(missing));
  EXPECT_EQ(last_file_refusal(), "No such file or directory");
  // Not cleared in between: the new refusal has to replace the reason of the one before.
  static_cast<void>(read_json_file(directory));
  EXPECT_EQ(last_file_refusal(), "Is a directory");
#endif
}

TEST(ReadFileText, ReadsBytesAndRefusesWhatIsNoFile) {
  test::ScratchDir dir;
  // The length is given because the text holds a zero byte; without it the string would end after
  // "a". The "\r\n" shows that line ends are not translated.
  const std::string bytes("a\0b\r\n\xFF", 6);
  auto text = read_file_text(dir.write("f.bin", bytes));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, bytes);

  // An empty file is a success with empty text, not a failure.
  auto empty = read_file_text(dir.write("empty", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  EXPECT_FALSE(read_file_text(dir.file("missing")).has_value());
  EXPECT_FALSE(read_file_text(dir.path().string()).has_value());
}

}  // namespace
}  // namespace qv::document
