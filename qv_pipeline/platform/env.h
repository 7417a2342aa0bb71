#pragma once

// The process environment, guarded by one process-wide lock inside this
// layer: every read and write of a variable here, every listing of them and
// every process start takes it, so a thread that starts a program never sees
// a half-changed environment. Nothing else reads or writes the environment
// (no std::getenv, no environ). Implemented in platform_posix.cpp,
// platform_win32.cpp and platform_common.cpp.

#include <mutex>
#include <optional>
#include <string>

namespace qv::platform {

// The process-wide environment lock. It is recursive: a holder (the step
// environment scope keeps it across a step call) may still read and write
// variables and start processes on the same thread.
using EnvironmentLock = std::unique_lock<std::recursive_mutex>;
[[nodiscard]] EnvironmentLock lock_environment();

// Value of an environment variable; nothing when it is not set (an empty value
// is a value). Any thread.
[[nodiscard]] std::optional<std::string> get_env(const std::string& name);

// Sets (value present, also when empty) or removes (value absent) an
// environment variable. Any thread.
bool set_env(const std::string& name, const std::optional<std::string>& value);

// The same with the value as text (null removes the variable). Allocates
// nothing, so that destructors may put variables back while memory is short.
// Any thread.
bool set_env(const std::string& name, const char* value) noexcept;

}  // namespace qv::platform
