// The POSIX side of the shared OS helpers.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/system.h"

namespace qv::system {
namespace {

// strerror is not thread-safe; this picks whichever strerror_r the C library
// declares (the GNU one returns the text, the XSI one fills the buffer).
[[maybe_unused]] const char* error_text_of(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* error_text_of(const char* result, const char*) { return result; }

}  // namespace

std::string error_text(unsigned long code) {
  char buffer[256] = {};
  return error_text_of(::strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
}

unsigned long last_error_code() { return static_cast<unsigned long>(errno); }

void close_handle(NativeHandle handle) noexcept {
  // Not retried on EINTR: Linux has released the descriptor whatever close says.
  if (handle >= 0) ::close(static_cast<int>(handle));
}

// A socket is a descriptor like any other here.
void set_socket_closer(SocketCloser) noexcept {}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> executable_path() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // A full buffer may be a truncated path: leave the candidate out instead.
  if (n <= 0) return std::nullopt;
  if (static_cast<std::size_t>(n) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace qv::system
