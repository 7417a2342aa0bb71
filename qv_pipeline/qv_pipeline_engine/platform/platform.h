#pragma once

// The engine's only door to the operating system. Each function is implemented
// once per side (platform_posix.cpp, platform_win32.cpp); nothing else includes
// an OS header.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

// Value of an environment variable; nothing when it is not set (an empty value
// is a value).
[[nodiscard]] std::optional<std::string> get_env(const std::string& name);

// Sets (value present) or removes (value absent) an environment variable.
bool set_env(const std::string& name, const std::optional<std::string>& value);

// Full path of the running program's own file; nothing when it cannot be told.
[[nodiscard]] std::optional<std::string> executable_path();

// File name suffix of a step plugin library on this platform (".so", ".dll").
[[nodiscard]] const char* plugin_library_suffix();

// An opened shared library; opaque so no OS type leaks into callers.
struct Library {
  void* handle = nullptr;
};

// Opens a shared library, resolving all its symbols now and keeping them
// local to it. The message carries the loader's own reason.
[[nodiscard]] std::expected<Library, std::string> open_library(const std::string& path);

// Address of an exported symbol, or null when the library has none by that name.
[[nodiscard]] void* find_symbol(Library library, const char* name);

void close_library(Library library);

// A finished child process: its exit code and what it wrote.
struct ProcessResult {
  int exit_code = -1;      // -1 when it was killed or ended by a signal
  bool timed_out = false;  // killed because it outlived the timeout
  std::string out;
  std::string err;
};

// An environment change for a child: set the name to the value, or remove it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// Runs argv[0] (searched on PATH when it holds no separator) with the given
// arguments and environment changes, feeding it no input and capturing both
// output streams. A timeout of zero waits for ever.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(
    const std::vector<std::string>& argv, const std::vector<EnvChange>& env_changes,
    std::chrono::milliseconds timeout);

}  // namespace qv::platform
