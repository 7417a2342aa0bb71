#pragma once

// What the OS-independent parts of the platform layer (platform_common.cpp,
// process_common.cpp, service_manager_common.cpp) need from the side
// compiled with them. Not for callers outside platform/.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Gives back a ThreadStack's reservation.
void release_stack(void* memory, std::size_t size) noexcept;

// Whether a child that signal_child ended reports an exit code of its own
// making (TerminateProcess names one) rather than a signal.
bool killed_child_reports_exit_code();

// The service manager's side (service_manager_*.cpp): whether this system
// has one of the kind service_manager.h talks to, the sending of one
// notification as one datagram to the socket named (a leading '@' for an
// abstract name), this process's id, and the device and inode of standard
// error.
bool has_service_manager();
bool send_notification(const std::string& path, std::string_view state);
unsigned long long process_id();
std::optional<std::pair<unsigned long long, unsigned long long>> standard_error_identity();

}  // namespace qv::platform::side

namespace qv::platform {

// Called by a side's handler for every stop request: the first asks for a
// clean stop, a later one ends the process with `immediate_exit_code` (once
// no ExitDeferral is alive). Async-signal-safe.
void note_stop_request(int immediate_exit_code) noexcept;

}  // namespace qv::platform
