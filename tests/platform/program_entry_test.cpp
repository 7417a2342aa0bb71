// The outermost frame of both programs: whatever escapes a program's body
// becomes one line and exit code 1, never an abort.

#include "platform/program_entry.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace qv::platform {
namespace {

struct EntryCase {
  const char* name;
  int (*body)(int, const char* const*);
  int exit_code;
  const char* err;
};

const EntryCase kEntryCases[] = {
    {"returns its code", [](int, const char* const*) { return 7; }, 7, ""},
    {"out of memory", [](int, const char* const*) -> int { throw std::bad_alloc(); }, 1,
     "prog: out of memory\n"},
    {"a standard exception",
     [](int, const char* const*) -> int { throw std::runtime_error("disk on fire"); }, 1,
     "prog: unexpected error: disk on fire\n"},
    {"anything else", [](int, const char* const*) -> int { throw 42; }, 1,
     "prog: unexpected error\n"},
};

TEST(RunProgram, TurnsWhatEscapesIntoALine) {
  const char* argv[] = {"prog", nullptr};
  for (const EntryCase& c : kEntryCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_program("prog", c.body, 1, argv), c.exit_code);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

}  // namespace
}  // namespace qv::platform
