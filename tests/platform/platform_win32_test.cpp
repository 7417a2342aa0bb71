// Platform behaviour particular to Windows.

#if defined(_WIN32)

#include <gtest/gtest.h>
// The test asks the file system itself whether it keeps 8.3 names.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// A volume may keep no 8.3 names (NTFS can turn them off, and Wine makes none
// on some hosts); there every path has only its long form.
bool has_short_name(const fs::path& entry) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(entry.wstring().c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return found.cAlternateFileName[0] != L'\0';
}

TEST(Win32Paths, ExistingDirectoryGetsItsShortForm) {
  test::ScratchDir scratch;
  fs::create_directories(scratch.path() / "a long directory name" / "inner");
  if (!has_short_name(scratch.path() / "a long directory name"))
    GTEST_SKIP() << "this volume keeps no short names";
  const std::string given = scratch.file("a long directory name/./inner/../inner//");
  const std::string normalized = normalize_directory_path(given);
  EXPECT_EQ(normalized.find('/'), std::string::npos) << normalized;
  EXPECT_EQ(normalized.find(' '), std::string::npos) << normalized;
  EXPECT_NE(normalized.back(), '\\') << normalized;
  EXPECT_TRUE(fs::equivalent(normalized, scratch.path() / "a long directory name" / "inner"))
      << normalized;
}

TEST(Win32Paths, MissingDirectoryKeepsItsLongNormalisedForm) {
  test::ScratchDir scratch;
  // "x/.." cancels out and leaves "not there yet\y". The spaces stay, since a missing directory
  // has no short name to replace them.
  const std::string given = scratch.file("not there yet/x/../y");
  const std::string normalized = normalize_directory_path(given);
  EXPECT_TRUE(normalized.ends_with("\\not there yet\\y")) << normalized;
  EXPECT_TRUE(fs::path(normalized).is_absolute()) << normalized;
}

TEST(Win32Paths, RelativeDirectoryIsMadeAbsolute) {
  const std::string normalized = normalize_directory_path("relative\\dir");
  EXPECT_TRUE(fs::path(normalized).is_absolute()) << normalized;
  EXPECT_TRUE(normalized.ends_with("\\relative\\dir")) << normalized;
}

// An empty string and std::nullopt are different answers: the first is a variable that exists with
// no text, the second no variable.
TEST(Win32Environment, EmptyValueIsNotAbsent) {
  const std::string name = "QV_WIN32_TEST_EMPTY";
  ASSERT_TRUE(set_env(name, std::string()));
  EXPECT_EQ(get_env(name), std::string());
  ASSERT_TRUE(set_env(name, std::nullopt));
  EXPECT_EQ(get_env(name), std::nullopt);
}

// CreateProcess hands a batch file to cmd.exe, which parses the arguments
// again by rules of its own: whatever the name, it is not started.
TEST(Win32CapturedProcess, BatchFilesAreRefused) {
  test::ScratchDir scratch;
  const std::string batch = scratch.write("tool.bat", "@echo started\r\n");
  const std::string command = scratch.write("tool.CMD", "@echo started\r\n");
  // Windows ignores dots and spaces at the end of a file name, so "tool.bat." and "tool.bat ."
  // still open the batch file. The upper-case suffix must be caught too, and the bare name is
  // refused without a directory. The '&' in the argument would separate commands in cmd.exe.
  for (const std::string& name :
       {batch, command, batch + ".", batch + " .", std::string("tool.bat")}) {
    SCOPED_TRACE(name);
    CapturedRun run = run_captured_process({name, "a&b"});
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.output, "");
    // The message repeats the name as it was given, including any dots or spaces at its end.
    EXPECT_EQ(run.refused, "'" + name +
                               "' is a batch file, which Windows would run through cmd.exe; name "
                               "the program itself");
  }
}

// Whoever may write to the current directory must not choose the program.
TEST(Win32CapturedProcess, CurrentDirectoryIsNotSearchedButPathIs) {
  test::ScratchDir scratch;
  fs::copy_file(QV_PRINT_ARGS_EXE, scratch.path() / "qv_probe_program.exe");
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  CapturedRun from_here = run_captured_process({"qv_probe_program", "a"});
  // Restored before the checks, and before the scratch directory goes away: Windows does not
  // remove a directory that is some process's current one.
  fs::current_path(previous);
  EXPECT_FALSE(from_here.started);
  // A program that is not found is a plain failure to start. `refused` stays empty because no rule
  // turned it down.
  EXPECT_EQ(from_here.refused, "");

  const std::optional<std::string> path = get_env("PATH");
  set_env("PATH", scratch.path().string() + ";" + path.value_or(""));
  CapturedRun on_path = run_captured_process({"qv_probe_program", "a"});
  // `path` is optional, so a PATH that was absent before is removed again and not left empty.
  set_env("PATH", path);
  EXPECT_TRUE(on_path.started);
  EXPECT_TRUE(on_path.success);
  // The child prints its argument in hexadecimal followed by '|': "a" is 0x61, which gives "61|".
  EXPECT_EQ(test::text_lines(on_path.output), "61|\n");
}

// Beside the running program comes before PATH: a file of the same name in a
// PATH directory (here one that is no program at all) is not the one started.
TEST(Win32CapturedProcess, ProgramBesideTheRunningOneComesFirst) {
  const std::optional<std::string> self = executable_path();
  ASSERT_TRUE(self);
  const fs::path beside = fs::path(*self).parent_path() / "qv_probe_beside.exe";
  // Overwriting lets the test pass even when an earlier run was cut short and left its copy here.
  fs::copy_file(QV_PRINT_ARGS_EXE, beside, fs::copy_options::overwrite_existing);
  test::ScratchDir scratch;
  // If PATH were searched first, this text file would be picked and could not start, so `started`
  // below tells the two orders apart.
  scratch.write("qv_probe_beside.exe", "not a program");

  const std::optional<std::string> path = get_env("PATH");
  set_env("PATH", scratch.path().string() + ";" + path.value_or(""));
  CapturedRun run = run_captured_process({"qv_probe_beside", "a"});
  set_env("PATH", path);
  // The copy lies outside the scratch directory and must be removed by hand. The error code form
  // keeps a failed removal from throwing and hiding the result.
  std::error_code ignored;
  fs::remove(beside, ignored);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.success);
  EXPECT_EQ(test::text_lines(run.output), "61|\n");
}

}  // namespace
}  // namespace qv::platform

#endif
