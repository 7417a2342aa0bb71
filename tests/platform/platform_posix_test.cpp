// Platform behaviour particular to POSIX systems.

#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(PosixLibrary, OpenFailureNamesThePath) {
  test::ScratchDir scratch;
  const std::string missing = scratch.file("missing.so");
  auto library = open_library(missing);
  ASSERT_FALSE(library.has_value());
  EXPECT_NE(library.error().find(missing), std::string::npos) << library.error();
}

struct ShellCase {
  const char* script;
  int exit_code;
  bool timed_out;
  const char* out;
  std::chrono::milliseconds timeout;
};

const ShellCase kShellCases[] = {
    {"printf partial; exit 4", 4, false, "partial", 60s},
    {"kill -9 $$", -1, false, "", 60s},
    // Closing both streams does not end the wait: the timeout still holds.
    {"exec >&- 2>&-; sleep 60", -1, true, "", 300ms},
};

TEST(PosixRunProcess, ShellScripts) {
  for (const ShellCase& c : kShellCases) {
    SCOPED_TRACE(c.script);
    auto run = run_process({"sh", "-c", c.script}, {}, c.timeout);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->out, c.out);
  }
}

// exec fails only in the child, which reports it the way a shell does.
TEST(PosixRunProcess, MissingProgramExits127) {
  auto run = run_process({"qv-no-such-program-anywhere"}, {}, 60s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 127);
}

}  // namespace
}  // namespace qv::platform

#endif
