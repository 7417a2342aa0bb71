#pragma once

// What the OS-independent part of the platform layer (platform_common.cpp)
// needs from the side compiled with it. Not for callers outside platform/.

#include <chrono>

namespace qv::platform::side {

// Installs the handlers of stop requests (signals, console events) and what
// wakes the stop waiters. False when the system refused. Called once.
bool install_stop_handlers();

// Wakes every thread in wait_for_stop_event, now and in every later wait.
// Async-signal-safe.
void wake_stop_waiters() noexcept;

// Waits until wake_stop_waiters was called or the time has passed (a negative
// timeout waits for ever). Before install_stop_handlers it only sleeps.
void wait_for_stop_event(std::chrono::milliseconds timeout);

// Writes the text to standard error without buffering or allocating.
// Async-signal-safe.
void write_error_text(const char* text) noexcept;

}  // namespace qv::platform::side

namespace qv::platform {

// Called by a side's handler for every stop request: the first asks for a
// clean stop, a later one ends the process with `immediate_exit_code` (once
// no ExitDeferral is alive). Async-signal-safe.
void note_stop_request(int immediate_exit_code) noexcept;

}  // namespace qv::platform
