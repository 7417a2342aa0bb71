/*
 * Delivers a state text as a single datagram to a Unix socket, with a socket opened and closed
 * inside each call, and reports the process id and the device and inode numbers behind standard
 * error.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/platform_sides.h"
#include "platform/system.h"

namespace qv::platform {

bool side::has_service_manager() { return true; }

bool side::send_notification(const std::string& path, std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused, which keeps the copy in bounds: with 108 bytes, as on
  // Linux, 107 characters still pass.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const system::UniqueHandle socket_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return false;
  // Counts just the path's bytes, because every byte of an abstract name matters: "@ab" gives the
  // offset plus 3, and padding nulls would name another socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const ssize_t sent = sendto(static_cast<int>(socket_fd.get()), state.data(), state.size(),
                              MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(state.size());
}

unsigned long long side::process_id() { return static_cast<unsigned long long>(getpid()); }

std::optional<std::pair<unsigned long long, unsigned long long>> side::standard_error_identity() {
  struct stat status {};
  if (fstat(STDERR_FILENO, &status) != 0) return std::nullopt;
  return std::pair{static_cast<unsigned long long>(status.st_dev),
                   static_cast<unsigned long long>(status.st_ino)};
}

}  // namespace qv::platform
