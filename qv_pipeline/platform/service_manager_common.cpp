// What the service manager's variables say, the same on every side; the
// sides (service_manager_posix.cpp, service_manager_win32.cpp) send the
// notification and look at the process.

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/platform_sides.h"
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
  return side::has_service_manager() && path && path->size() > 1;
}

bool notify_service_manager(std::string_view state) {
  const std::optional<std::string> path = get_env("NOTIFY_SOCKET");
  if (!path || path->size() < 2) return false;
  // Only socket files and abstract names ('@' for the leading zero byte).
  if ((*path)[0] != '/' && (*path)[0] != '@') return false;
  return side::send_notification(*path, state);
}

std::chrono::microseconds watchdog_interval() {
  if (!side::has_service_manager()) return {};
  const std::optional<std::string> usec = get_env("WATCHDOG_USEC");
  if (!usec) return {};
  const auto interval = whole_number(*usec);
  if (!interval || *interval == 0) return {};
  // A watchdog meant for another process of the unit (the main one, when the
  // engine runs under a wrapper) is not this one's to feed.
  if (const std::optional<std::string> pid = get_env("WATCHDOG_PID")) {
    const auto owner = whole_number(*pid);
    if (!owner || *owner != side::process_id()) return {};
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
  if (!device || !inode) return false;
  const auto identity = side::standard_error_identity();
  return identity && identity->first == *device && identity->second == *inode;
}

}  // namespace qv::platform
