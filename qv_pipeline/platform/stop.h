#pragma once

// Stop requests and the end of the process. The handlers are installed once,
// from the main thread; the flag and the waits serve every thread. Implemented
// in platform_common.cpp, with what each side adds (platform_sides.h).

#include <atomic>
#include <chrono>
#include <optional>

namespace qv::platform {

// Stop requests: SIGINT and SIGTERM, or Ctrl+C and Ctrl+Break on Windows.
// The first asks the program to stop cleanly: stop_request_flag() turns true
// and every wait_for_stop returns. A second one ends the process at once
// (exit code 128 + the signal number; STATUS_CONTROL_C_EXIT on Windows), as
// soon as no ExitDeferral is alive.
//
// Starts watching, once per process (later calls change nothing): installs
// the handlers and a watcher thread that, `grace` after the first request,
// calls `on_grace_expired` and ends the process with the code it returns (as
// soon as no ExitDeferral is alive); nothing when it returns no code. False
// when the handlers or the watcher could not be set up. Main thread.
bool watch_stop_requests(std::chrono::milliseconds grace, std::optional<int> (*on_grace_expired)());

// Set by the first stop request and never cleared. Any thread; a relaxed load
// is enough for a hot loop.
[[nodiscard]] const std::atomic<bool>& stop_request_flag();

// Waits the time, or less when a stop request comes (or came before).
// Returns whether one did. Any thread.
bool wait_for_stop(std::chrono::milliseconds timeout);

// Flushes the standard streams and ends the process with the code once no
// ExitDeferral is alive; until then the calling thread waits. Any thread
// that holds no ExitDeferral.
[[noreturn]] void end_process(int code);

// While one is alive, ending the process (end_process, a second stop
// request, a grace period that ran out) waits for it to go: work that must
// not be cut in half, such as a store write, finishes first. Keep it short.
// Any thread.
class ExitDeferral {
 public:
  ExitDeferral() noexcept;
  ~ExitDeferral();
  ExitDeferral(const ExitDeferral&) = delete;
  ExitDeferral& operator=(const ExitDeferral&) = delete;
};

}  // namespace qv::platform
