#pragma once

// Talking to the service manager that started the process (systemd): its
// notification socket, its watchdog and its journal. Everything here is a
// no-op where there is none, and on Windows.

#include <chrono>
#include <string_view>

namespace qv::platform {

// Whether NOTIFY_SOCKET names a socket to send notifications to. Any thread.
[[nodiscard]] bool service_manager_listening();

// Sends one notification ("READY=1", "STATUS=...", several lines joined by
// '\n') as one datagram to NOTIFY_SOCKET; false when none is set or the send
// failed. Any thread.
bool notify_service_manager(std::string_view state);

// The watchdog interval the service manager asks for (WATCHDOG_USEC, for this
// process when WATCHDOG_PID is set); zero when none. Any thread.
[[nodiscard]] std::chrono::microseconds watchdog_interval();

// Whether standard error is the journal's stream: JOURNAL_STREAM names the
// device and inode of the descriptor. Any thread.
[[nodiscard]] bool standard_error_is_journal();

}  // namespace qv::platform
