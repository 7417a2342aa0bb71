// Windows command-line quoting of one argument.

#include "builtins/quote_argument.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

// Checks that an argument is wrapped in quotes and that backslashes are doubled only directly
// before a quote, whether inner or closing.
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
    EXPECT_EQ(builtins::quote_argument(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace qv::test
