#pragma once

// Helpers shared by every test program: scratch directories, small files and
// running the built programs as users do.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

// The platform's plugin library suffix as a literal, for tables of file names:
// "a" QV_LIB is a.so here and a.dll on Windows.
#if defined(_WIN32)
#define QV_LIB ".dll"
#define QV_LIB_UPPER ".DLL"
#define QV_LIB_MIXED ".Dll"
#else
#define QV_LIB ".so"
#define QV_LIB_UPPER ".SO"
#define QV_LIB_MIXED ".So"
#endif

// Skips a test that needs what only POSIX systems offer (shell scripts as
// stand-in programs, devices, FIFOs, mode bits), saying what is missing.
#if defined(_WIN32)
#define QV_SKIP_ON_WINDOWS(why) GTEST_SKIP() << "not on Windows: " << (why)
#else
#define QV_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

namespace qv::test {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative, as text.
  std::string file(const std::string& relative) const;
  // Writes the text to path() / relative, creating directories; returns the path.
  std::string write(const std::string& relative, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// Output and exit code of a finished program.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The text with every '/' written as the platform's separator ('\\' on Windows,
// unchanged elsewhere), for comparing paths that were joined partly by the
// file system and partly as text.
std::string native_separators(std::string text);

// Text a program wrote, with Windows' CR LF line ends turned into LF; unchanged
// elsewhere.
std::string text_lines(std::string text);

// An environment change for a child that puts the directory first where the
// loader looks for libraries named without a path (LD_LIBRARY_PATH; PATH on
// Windows), so a library placed there counts as installed.
platform::EnvChange loader_path_with(const std::string& directory);

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<platform::EnvChange>& env = {});

// platform::run_process, with a start the system refused (Wine, under load,
// now and then fails to create a process: "cannot start process: Internal
// error.") tried again, at most kStartAttempts times in all, each retry
// logged on standard error. Only a program that is there is retried; one that
// started is never run again, whatever it did.
inline constexpr int kStartAttempts = 3;
std::expected<platform::ProcessResult, std::string> run_process_retrying_start(
    const std::vector<std::string>& argv, const std::vector<platform::EnvChange>& env,
    std::chrono::milliseconds timeout);

// Why Node.js cannot be used here, or empty when it can: Windows builds tested
// under Wine have no Node.js for Windows. `consequence` says what the test
// loses ("the OPC UA worker cannot run").
std::string node_unavailable_reason(const std::string& consequence);

// Why Graphviz's dot cannot be run here, or empty when it can (it is looked
// up on PATH; Windows builds tested under Wine have none).
std::string dot_unavailable_reason();

// Renders a DOT file as SVG with Graphviz's dot.
ProgramRun render_svg(const std::string& dot_path, const std::string& svg_path);

// Runs the engine with the policy gate opened and no registry override.
ProgramRun run_engine(const std::vector<std::string>& args,
                      std::vector<platform::EnvChange> env = {});

// Copies a test plugin built by the test build (tests/plugins/test_plugins/NAME.cpp)
// into the directory under the given file name (NAME plus the platform's library suffix when
// empty).
std::string copy_test_plugin(const std::string& name, const std::filesystem::path& directory,
                             const std::string& file_name = "");

}  // namespace qv::test
