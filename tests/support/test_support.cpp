/*
 * Gives tests scratch directories, whole-file reading and writing, and ways to run programs and
 * the engine. Runs pass through run_program, which builds on the retrying start and turns a failed
 * start or a timeout into an exception, while a nonzero exit code is left for the test to judge.
 * The probes for optional tools return an empty string when the tool can be used and otherwise a
 * reason for skipping.
 */
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/env.h"
#include "platform/library.h"
#include "platform/process.h"

namespace qv::test {

ScratchDir::ScratchDir() {
  // Shared by all instances in the process, so two directories made here differ in name even if
  // the random numbers match.
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("qv_test_" + std::to_string(seed()) + "_" + std::to_string(counter++));
    // Returns false when the directory already exists, and the loop then tries another name. Other
    // failures throw, so they cannot loop forever.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

ScratchDir::~ScratchDir() {
  // The overload taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Windows paths are written with backslashes throughout, the way the engine
// joins the names it finds, so expected paths compare equal.
std::string ScratchDir::file(const std::string& relative) const {
  return (path_ / relative).make_preferred().string();
}

std::string ScratchDir::write(const std::string& relative, const std::string& text) const {
  auto target = (path_ / relative).make_preferred();
  write_file(target, text);
  return target.string();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps line ends exactly as given on Windows too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  // For an empty file this sets the fail bit on the string stream, yet str() still returns the
  // empty text.
  text << in.rdbuf();
  return text.str();
}

std::string native_separators(std::string text) {
#if defined(_WIN32)
  for (char& c : text)
    if (c == '/') c = '\\';
#endif
  return text;
}

std::string text_lines(std::string text) {
#if defined(_WIN32)
  // Console programs write their text streams with CR LF line ends on Windows.
  std::string lines;
  lines.reserve(text.size());
  // Only a CR directly before an LF is dropped, so "a\r\nb\rc" becomes "a\nb\rc".
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
  return lines;
#else
  return text;
#endif
}

platform::EnvChange loader_path_with(const std::string& directory) {
#if defined(_WIN32)
  const char* variable = "PATH";
  const char separator = ';';
#else
  const char* variable = "LD_LIBRARY_PATH";
  const char separator = ':';
#endif
  std::optional<std::string> current = platform::get_env(variable);
  std::string value = directory;
  // The directory goes first so that it is searched first: "/a" with "/b:/c" set gives "/a:/b:/c".
  // Nothing is appended to an unset or empty variable, since the Linux loader takes an empty entry
  // as the current directory.
  if (current && !current->empty()) value += separator + *current;
  return {variable, value};
}

namespace {

// Whether a start failure may be the system's: the program is there (or is
// looked up on PATH, which a test names only for programs it checked).
bool program_present(const std::string& program) {
  if (program.find_first_of("/\\") == std::string::npos) return true;
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code error;
  return std::filesystem::exists(program, error) ||
         std::filesystem::exists(program + ".exe", error);
}

}  // namespace

// Only a result without a value is tried again; a run that timed out or exited with a failure is
// returned as it is. The first call counts as attempt 1, so a kStartAttempts of 3 would allow two
// more. argv must not be empty, because front() is read.
std::expected<platform::ProcessResult, std::string> run_process_retrying_start(
    const std::vector<std::string>& argv, const std::vector<platform::EnvChange>& env,
    std::chrono::milliseconds timeout) {
  auto result = platform::run_process(argv, env, timeout);
  for (int attempt = 2; attempt <= kStartAttempts && !result && program_present(argv.front());
       ++attempt) {
    std::fprintf(stderr, "test helper: %s: %s; starting it again (attempt %d of %d)\n",
                 argv.front().c_str(), result.error().c_str(), attempt, kStartAttempts);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    result = platform::run_process(argv, env, timeout);
  }
  return result;
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<platform::EnvChange>& env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process_retrying_start(argv, env, std::chrono::seconds(60));
  // The result has to be checked before timed_out is read, since a failed start holds only an
  // error text.
  if (!result) throw std::runtime_error("cannot run " + program + ": " + result.error());
  if (result->timed_out) throw std::runtime_error(program + " did not finish within 60 s");
  return ProgramRun{result->exit_code, text_lines(std::move(result->out)),
                    text_lines(std::move(result->err))};
}

std::string node_unavailable_reason(const std::string& consequence) {
#if defined(_WIN32)
  // The probe runs once per process, at the first call, and later calls reuse its answer. A failed
  // start and a nonzero exit both count as unavailable.
  static const bool available = [] {
    auto probe = platform::run_process({"node", "--version"}, {}, std::chrono::seconds(30));
    return probe && probe->exit_code == 0;
  }();
  if (available) return {};
  return "Node.js for Windows is not available here (no node on PATH), so " + consequence +
         "; skipped";
#else
  static_cast<void>(consequence);
  return {};
#endif
}

std::string dot_unavailable_reason() {
  static const bool available = [] {
    auto probe = platform::run_process({"dot", "-V"}, {}, std::chrono::seconds(30));
    return probe && probe->exit_code == 0;
  }();
  if (available) return {};
  return "Graphviz's dot cannot be run here (scripts/install-deps.sh installs it on Debian; "
         "Windows builds under Wine have none), so the drawing cannot be rendered; skipped";
}

ProgramRun render_svg(const std::string& dot_path, const std::string& svg_path) {
  return run_program("dot", {"-Tsvg", dot_path, "-o", svg_path});
}

ProgramRun run_engine(const std::vector<std::string>& args, std::vector<platform::EnvChange> env) {
  // Both entries are inserted at the front, so the caller's changes follow them in the list. env
  // is a copy, which leaves the caller's own list as it was.
  env.insert(env.begin(), {"QV_TYPE_REGISTRY_V0_PATH", std::nullopt});
  env.insert(env.begin(), {"QV_ALLOW_DIRECT_ENGINE", "1"});
  return run_program(QV_ENGINE_EXE, args, env);
}

std::string copy_test_plugin(const std::string& name, const std::filesystem::path& directory,
                             const std::string& file_name) {
  std::filesystem::create_directories(directory);
  const std::string library = name + platform::plugin_library_suffix();
  // An empty file_name keeps the library's own name, and any other is used exactly as given, with
  // no suffix added.
  auto target = directory / (file_name.empty() ? library : file_name);
  std::filesystem::copy_file(std::filesystem::path(QV_TEST_PLUGIN_DIR) / library, target,
                             std::filesystem::copy_options::overwrite_existing);
  return target.string();
}

}  // namespace qv::test
