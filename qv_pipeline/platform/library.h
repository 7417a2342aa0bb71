#pragma once

// Shared libraries: step plugins and the numeric runtimes a step may have
// loaded. A Library is a plain handle; whoever opened it closes it, and the
// addresses found in it are valid until then. Every function may be called
// from any thread. Implemented in platform_posix.cpp and platform_win32.cpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// File name suffix of a step plugin library on this platform (".so", ".dll").
[[nodiscard]] const char* plugin_library_suffix();

// An opened shared library; opaque so no OS type leaks into callers.
struct Library {
  void* handle = nullptr;
};

// Opens a shared library, resolving all its symbols now and keeping them
// local to it. The message carries the loader's own reason. Any thread.
[[nodiscard]] std::expected<Library, std::string> open_library(const std::string& path);

// The library of that name when the process has already loaded it (by a
// plugin, say); nothing otherwise. Never loads anything. Any thread.
[[nodiscard]] std::optional<Library> find_loaded_library(const std::string& name);

// Address of an exported symbol, or null when the library has none by that
// name. Any thread.
[[nodiscard]] void* find_symbol(Library library, const char* name);

// Releases a handle from open_library or find_loaded_library. Any thread.
void close_library(Library library);

// Module names of the OpenMP runtimes this platform may have, in the order
// they are tried.
[[nodiscard]] const std::vector<std::string>& openmp_runtime_names();

// Module names of BLAS libraries whose thread count can be set at run time.
[[nodiscard]] const std::vector<std::string>& blas_runtime_names();

// A number that changes whenever the process loads or unloads a shared
// library, so that a caller may keep what it found among the loaded libraries
// until it changes. A platform that cannot tell returns a new number on every
// call. Any thread.
[[nodiscard]] std::uint64_t loaded_library_generation();

}  // namespace qv::platform
