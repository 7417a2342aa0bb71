#include "platform/platform_sides.h"

// Windows has no notification socket, watchdog or journal stream of this kind;
// a Windows service is a separate interface that the engine does not offer.

namespace qv::platform {

bool side::has_service_manager() { return false; }

bool side::send_notification(const std::string&, std::string_view) { return false; }

unsigned long long side::process_id() { return 0; }

std::optional<std::pair<unsigned long long, unsigned long long>> side::standard_error_identity() {
  return std::nullopt;
}

}  // namespace qv::platform
