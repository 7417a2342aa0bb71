#pragma once

// What the OS-independent part of the platform layer (platform_common.cpp)
// needs from the side compiled with it. Not for callers outside platform/.

#include <chrono>
#include <optional>
#include <string>

#include "platform/system.h"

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

// A pipe whose ends no child inherits unless it is given to start_child.
// False when the system refused (the reason is then last_error_text()).
bool make_pipe(system::UniqueHandle& read_end, system::UniqueHandle& write_end);

// A pipe a child writes to, the text read from it so far, and whether it is
// still open (some write end of it is).
struct OpenPipe {
  const system::UniqueHandle& pipe;
  std::string& text;
  bool open = true;
};

// Waits up to `wait` (negative: for ever) for data in either open pipe and
// reads what has come; a pipe whose write ends are all closed (or that fails)
// is no longer open. May return early, having read nothing.
void read_pipes(OpenPipe& out, OpenPipe& err, std::chrono::milliseconds wait);

// Reads the pipe to its end.
void read_to_end(const system::UniqueHandle& pipe, std::string& into);

// The file run_captured_process starts for the program name (empty: the name
// as it is, searched by the system); nothing when it is not to be started,
// with `refused` saying why where that is worth telling.
std::optional<std::string> captured_program(const std::string& name, std::string& refused);

// Whether a child that signal_child ended reports an exit code of its own
// making (TerminateProcess names one) rather than a signal.
bool killed_child_reports_exit_code();

}  // namespace qv::platform::side

namespace qv::platform {

// Called by a side's handler for every stop request: the first asks for a
// clean stop, a later one ends the process with `immediate_exit_code` (once
// no ExitDeferral is alive). Async-signal-safe.
void note_stop_request(int immediate_exit_code) noexcept;

}  // namespace qv::platform
