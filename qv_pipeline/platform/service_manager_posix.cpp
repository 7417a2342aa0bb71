#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/service_manager.h"

namespace qv::platform {
namespace {

// Parses a whole decimal number; nothing for anything else.
std::optional<unsigned long long> whole_number(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return value;
}

}  // namespace

bool service_manager_listening() {
  const std::optional<std::string> path = get_env("NOTIFY_SOCKET");
  return path && path->size() > 1;
}

bool notify_service_manager(std::string_view state) {
  const std::optional<std::string> path = get_env("NOTIFY_SOCKET");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!path || path->size() < 2 || path->size() >= sizeof address.sun_path) return false;
  // Only socket files and abstract names ('@' for the leading zero byte).
  if ((*path)[0] != '/' && (*path)[0] != '@') return false;
  std::memcpy(address.sun_path, path->data(), path->size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return false;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());
  const ssize_t sent = sendto(socket_fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), length);
  close(socket_fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::chrono::microseconds watchdog_interval() {
  const std::optional<std::string> usec = get_env("WATCHDOG_USEC");
  if (!usec) return {};
  const auto interval = whole_number(*usec);
  if (!interval || *interval == 0) return {};
  // A watchdog meant for another process of the unit (the main one, when the
  // engine runs under a wrapper) is not this one's to feed.
  if (const std::optional<std::string> pid = get_env("WATCHDOG_PID")) {
    const auto owner = whole_number(*pid);
    if (!owner || *owner != static_cast<unsigned long long>(getpid())) return {};
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*interval));
}

bool standard_error_is_journal() {
  const std::optional<std::string> stream = get_env("JOURNAL_STREAM");
  if (!stream) return false;
  const std::size_t colon = stream->find(':');
  if (colon == std::string::npos) return false;
  const auto device = whole_number(stream->substr(0, colon));
  const auto inode = whole_number(stream->substr(colon + 1));
  struct stat status {};
  if (!device || !inode || fstat(STDERR_FILENO, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == *device &&
         static_cast<unsigned long long>(status.st_ino) == *inode;
}

}  // namespace qv::platform
