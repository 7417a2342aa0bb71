#pragma once

// Helpers shared by every test program: scratch directories, small files and
// running the built programs as users do.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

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

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<platform::EnvChange>& env = {});

// Runs the engine with the policy gate opened and no registry override.
ProgramRun run_engine(const std::vector<std::string>& args,
                      std::vector<platform::EnvChange> env = {});

// Copies a test plugin built by the test build (tests/plugins/test_plugins/NAME.cpp)
// into the directory under the given file name (NAME.so when empty).
std::string copy_test_plugin(const std::string& name, const std::filesystem::path& directory,
                             const std::string& file_name = "");

}  // namespace qv::test
