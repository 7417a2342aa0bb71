#include "platform/service_manager.h"

// Windows has no notification socket, watchdog or journal stream of this kind;
// a Windows service is a separate interface that the engine does not offer.

namespace qv::platform {

bool service_manager_listening() { return false; }

bool notify_service_manager(std::string_view) { return false; }

std::chrono::microseconds watchdog_interval() { return {}; }

bool standard_error_is_journal() { return false; }

}  // namespace qv::platform
