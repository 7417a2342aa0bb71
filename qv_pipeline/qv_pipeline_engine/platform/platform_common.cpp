// The parts of the platform layer that need no operating-system call, shared
// by both sides.

#include <thread>

#include "platform/platform.h"

namespace qv::platform {
namespace {

std::recursive_mutex& environment_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

}  // namespace

EnvironmentLock lock_environment() { return EnvironmentLock(environment_mutex()); }

// Counted once: the count takes several system calls on Linux (it reads a
// file under /sys), and every iteration asks for it.
unsigned hardware_threads() {
  static const unsigned count = std::thread::hardware_concurrency();
  return count;
}

std::string quote_argument(std::string_view text) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only escape when a quote follows them.
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows: trailing backslashes must not escape it.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

}  // namespace qv::platform
