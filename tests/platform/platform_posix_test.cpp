// Platform behaviour particular to POSIX systems.

#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "support/test_support.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

const char* const kStopRole = "QV_PLATFORM_TEST_STOP_CHILD";

// Started again by the stop tests below, this program plays a process that
// receives stop requests; what it saw goes to standard output.
bool act_as_stop_child_if_asked() {
  std::optional<std::string> role = get_env(kStopRole);
  if (!role) return false;
  watch_stop_requests(1h, nullptr);
  std::raise(*role == "int" ? SIGINT : SIGTERM);
  // The first request only asks: the process goes on and waits no more.
  const auto start = std::chrono::steady_clock::now();
  const bool woken = wait_for_stop(60s) && stop_request_flag().load();
  std::printf("woken=%d quick=%d\n", woken ? 1 : 0,
              std::chrono::steady_clock::now() - start < 30s ? 1 : 0);
  std::fflush(stdout);
  std::raise(SIGTERM);  // the second ends the process at once
  std::_Exit(99);
}

[[maybe_unused]] const bool kActedAsStopChild = act_as_stop_child_if_asked();

TEST(PosixStopRequest, FirstSignalAsksSecondEnds) {
  for (const char* role : {"term", "int"}) {
    SCOPED_TRACE(role);
    auto run = run_process({executable_path().value_or("")}, {{kStopRole, role}}, 120s);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 128 + SIGTERM);
    EXPECT_EQ(run->out, "woken=1 quick=1\n");
    EXPECT_EQ(run->err, "second stop request: ending now\n");
  }
}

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

TEST(PosixRunProcess, MissingProgramIsAStartFailure) {
  auto run = run_process({"qv-no-such-program-anywhere"}, {}, 60s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "cannot start process: No such file or directory");
}

struct CapturedCase {
  const char* script;
  bool success;
  const char* output;
};

const CapturedCase kCapturedCases[] = {
    // Both streams land in one pipe, in the order they were written.
    {"printf 'a\\n'; printf 'b\\n' >&2; printf c", true, "a\nb\nc"},
    {"printf reason >&2; exit 3", false, "reason"},
    {"kill -9 $$", false, ""},
    // More than a pipe buffer: the output is read to its end before the wait.
    {"head -c 300000 /dev/zero | tr '\\0' x", true, nullptr},
};

TEST(PosixCapturedProcess, ScriptsThroughOnePipe) {
  for (const CapturedCase& c : kCapturedCases) {
    SCOPED_TRACE(c.script);
    CapturedRun run = run_captured_process({"sh", "-c", c.script});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.success, c.success);
    if (c.output != nullptr)
      EXPECT_EQ(run.output, c.output);
    else
      EXPECT_EQ(run.output, std::string(300000, 'x'));
  }
}

TEST(PosixCapturedProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "sh", "-c", "printf '%s|' \"$@\"", "sh", "a \"quoted\" arg", "trailing\\\\", "", "$HOME"};
  CapturedRun run = run_captured_process(args);
  ASSERT_TRUE(run.success);
  EXPECT_EQ(run.output, "a \"quoted\" arg|trailing\\\\||$HOME|");
}

TEST(PosixCapturedProcess, ProgramThatCannotStart) {
  const std::vector<std::vector<std::string>> cases = {
      {"qv-no-such-program-anywhere", "read"}, {"/nonexistent/dir/program"}, {""}, {}};
  for (const auto& argv : cases) {
    CapturedRun run = run_captured_process(argv);
    EXPECT_FALSE(run.started);
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.output, "");
  }
}

struct NormalizeCase {
  const char* input;
  const char* expected;
};

const NormalizeCase kNormalizeCases[] = {
    {"/a/b/../c/./d", "/a/c/d"}, {"//a///b//", "/a/b"}, {"/..", "/"}, {"/a/../..", "/"}, {"/", "/"},
};

TEST(PosixNormalizeDirectoryPath, AbsoluteInputs) {
  for (const NormalizeCase& c : kNormalizeCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_directory_path(c.input), c.expected);
  }
}

TEST(PosixNormalizeDirectoryPath, RelativeToTheCurrentDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(normalize_directory_path("workspace"), cwd + "/workspace");
  EXPECT_EQ(normalize_directory_path(""), cwd);
  EXPECT_EQ(normalize_directory_path("./x/../y/"), cwd + "/y");
}

TEST(PosixLoadedLibrary, FoundOnlyWhenAlreadyLoaded) {
  // The C library is loaded in every process; this one is loaded in none.
  std::optional<Library> libc = find_loaded_library("libc.so.6");
  ASSERT_TRUE(libc.has_value());
  EXPECT_NE(find_symbol(*libc, "malloc"), nullptr);
  close_library(*libc);
  EXPECT_FALSE(find_loaded_library("libqv-never-loaded.so").has_value());
}

// The one lock-file call serves the store (a lock others of the group may
// share) and the OPC UA owner (a lock in its private directory, never through
// a link someone left in its place).
TEST(PosixLockFile, AccessDecidesModeAndLinks) {
  test::ScratchDir dir;
  const auto mode_of = [](const std::string& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions() &
                                 std::filesystem::perms::all);
  };
  // A file the C++ library creates gets 0666 less the process's mask, as a shared lock should.
  test::write_file(dir.file("plain"), "");

  auto shared = tessary::try_lock_file(dir.file("shared.lock"));
  ASSERT_TRUE(shared && *shared) << (shared ? "" : shared.error());
  EXPECT_EQ(mode_of(dir.file("shared.lock")), mode_of(dir.file("plain")));
  (*shared)->handle.reset();

  auto owner = opcua::os::try_lock_file(dir.file("owner.lock"));
  ASSERT_TRUE(owner && *owner) << (owner ? "" : owner.error());
  EXPECT_EQ(mode_of(dir.file("owner.lock")), 0600u);
  auto again = opcua::os::try_lock_file(dir.file("owner.lock"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->has_value()) << "a second holder while the first holds it";

  std::filesystem::create_symlink(dir.file("shared.lock"), dir.file("linked.lock"));
  auto linked = opcua::os::try_lock_file(dir.file("linked.lock"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("cannot open the lock file '" + dir.file("linked.lock") + "'"),
            std::string::npos)
      << linked.error();
}

}  // namespace
}  // namespace qv::platform

#endif
