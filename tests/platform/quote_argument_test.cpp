// Windows command-line quoting of one argument.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace qv::test {
namespace {

struct QuoteCase {
  const char* text;
  const char* quoted;
};

const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"read", R"("read")"},
    {"with space", R"("with space")"},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a\b)", R"("a\b")"},
    {R"(a\\b)", R"("a\\b")"},
    {R"(a\"b)", R"("a\\\"b")"},
    {R"(a\\"b)", R"("a\\\\\"b")"},
    {R"(dir\)", R"("dir\\")"},
    {R"(dir\\)", R"("dir\\\\")"},
    {R"(\)", R"("\\")"},
    {R"(")", R"("\"")"},
    {R"(C:\Program Files\qv\qv-opcua-server.exe)", R"("C:\Program Files\qv\qv-opcua-server.exe")"},
    {R"({"ns=2;s=A":"a"})", R"("{\"ns=2;s=A\":\"a\"}")"},
};

TEST(QuoteArgument, Cases) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::quote_argument(c.text), c.quoted);
  }
}

std::string hex_line(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string line;
  for (unsigned char c : text) {
    line += kDigits[c >> 4];
    line += kDigits[c & 15];
  }
  return line + "|\n";
}

// Every case above reaches a real child process unchanged: on Windows through
// one command line that the child's runtime splits again, elsewhere as an
// argument vector.
TEST(QuoteArgument, ArgumentsReachAChildProcessUnchanged) {
  std::vector<std::string> argv{QV_PRINT_ARGS_EXE};
  std::string expected;
  for (const QuoteCase& c : kQuoteCases) {
    argv.push_back(c.text);
    expected += hex_line(c.text);
  }
  platform::CapturedRun run = platform::run_captured_process(argv);
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(run.success);
  std::string output;
  for (char c : run.output)
    if (c != '\r') output += c;
  EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace qv::test
