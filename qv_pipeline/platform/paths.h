#pragma once

// Path texts as the store library is to receive them. Any thread.
// Implemented in platform_posix.cpp and platform_win32.cpp.

#include <string>

namespace qv::platform {

// Absolute, lexically normalised form of a directory path as the store
// library is to receive it ("." and ".." resolved, repeated separators merged,
// the platform's separator, the short form of an existing path where the
// platform has one). The text is returned unchanged when it cannot be made
// absolute. Any thread.
[[nodiscard]] std::string normalize_directory_path(const std::string& path);

}  // namespace qv::platform
