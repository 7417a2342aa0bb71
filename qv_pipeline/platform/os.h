#pragma once

// What the OPC UA program needs of the operating system: local sockets with
// their peer's identity, private directories, lock files, and children that
// live on (piped workers, a detached owner). os_posix.cpp and os_win32.cpp
// hold the OS calls behind os_sides.h; os_common.cpp the transfers, the
// starts (through child.h) and the endings both share. A UniqueFd owns its
// descriptor; a Child's descriptors belong to the caller, and a started child
// is collected by child_ended or end_child. Variables are read and children
// started under the one environment lock of env.h. Every function may be
// called from any thread.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/system.h"

namespace qv::opcua::os {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when it goes away: the platform's one
// holder, which on Windows closes this layer's sockets as sockets.
using UniqueFd = system::UniqueHandle;

// What lstat says about a path; `exists` is false when there is nothing there.
struct PathInfo {
  bool exists = false;
  bool is_symlink = false;
  bool is_directory = false;
  unsigned uid = 0;
  unsigned mode = 0;  // permission bits only
};

unsigned current_uid();
int current_pid();
// Variables are read under the one environment lock (env.h).
using platform::get_env;
// Every variable of this process's environment, as name and value, read under
// the environment lock.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment environment();
// Whether variable names differ only by case on this system (Windows).
inline bool env_names_ignore_case() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}
std::expected<PathInfo, std::string> path_info(const std::string& path);
// Creates the directory with mode 0700; an existing entry is left for the caller to check.
std::expected<void, std::string> make_private_directory(const std::string& path);
inline std::expected<std::string, std::string> executable_path() {
  if (auto path = system::executable_path()) return *std::move(path);
  return std::unexpected("cannot find this program's own path: " + system::last_error_text());
}
std::expected<std::string, std::string> read_text_file(const std::string& path);

// Local sockets. `refused` tells "nobody listens there" from other failures;
// `busy` says the listener's queue is full (an owner that does not accept):
// worth trying again until the caller's deadline.
struct ConnectError {
  bool refused = false;
  std::string message;
  bool busy = false;
};
std::expected<UniqueFd, ConnectError> connect_local(const std::string& path);
std::expected<UniqueFd, std::string> listen_local(const std::string& path);
struct Peer {
  UniqueFd fd;
  unsigned uid = 0;
};
// `lasting`: this process cannot accept now (out of descriptors or memory), as
// opposed to one peer that gave up or misbehaved; empty message: nothing waits.
struct AcceptError {
  bool lasting = false;
  std::string message;
};
// Accepts one waiting connection with the peer's user id from the kernel (SO_PEERCRED).
std::expected<Peer, AcceptError> accept_peer(int listen_fd);
// Takes an exclusive lock on the file without waiting, created for this user
// only (files.h's try_lock_file); empty when another process holds it.
std::expected<std::optional<UniqueFd>, std::string> try_lock_file(const std::string& path);
void remove_file(const std::string& path);

// Blocking transfers bounded by a deadline; a missed deadline's message holds kTimedOut.
inline constexpr const char* kTimedOut = "timed out";
std::expected<void, std::string> write_all(int fd, std::string_view data,
                                           Clock::time_point deadline);
// Reads up to and without the next line feed; fails past max_bytes or at the
// deadline. `pending` carries what arrived after that line to the next call.
std::expected<std::string, std::string> read_line(int fd, std::size_t max_bytes,
                                                  Clock::time_point deadline, std::string& pending);
// The line framing under read_line: takes the text up to the first line feed
// out of `pending`; nothing while the line feed has yet to arrive; fails when
// more than max_bytes wait without one.
std::expected<std::optional<std::string>, std::string> take_line(std::string& pending,
                                                                 std::size_t max_bytes);
// The same for a stream that holds one line only.
inline std::expected<std::string, std::string> read_line(int fd, std::size_t max_bytes,
                                                         Clock::time_point deadline) {
  std::string pending;
  return read_line(fd, max_bytes, deadline, pending);
}

// Non-blocking pieces of the owner's event loop.
struct PollItem {
  int fd = -1;
  bool readable = false;  // out: data or end of stream waiting
};
// Waits until an item is readable or the timeout passes; false on a poll failure.
bool wait_readable(std::span<PollItem> items, std::chrono::milliseconds timeout);
// Appends what can be read now; false at end of stream or on an error.
bool read_available(int fd, std::string& buffer);

// Processes. No shell is involved anywhere.
// Starts argv detached in a session of its own: argv[0] is the program's
// path, never searched; stdin from /dev/null, stdout and stderr appended to
// log_path, no other descriptors, and the given environment (this process's
// when null).
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& log_path,
                                                const Environment* environment = nullptr);
struct SpawnOptions {
  int output_fd = 1;                         // the child's descriptor that Child::replies reads
  bool capture_errors = false;               // stdout and stderr into Child::errors
  const Environment* environment = nullptr;  // null: this process's
};
struct Child {
  int pid = -1;
  UniqueFd input;    // the child's standard input (non-blocking on POSIX)
  UniqueFd replies;  // what the child writes to its descriptor output_fd (non-blocking)
  UniqueFd errors;   // its standard output and error with capture_errors (non-blocking)
};
// Starts argv (searched on PATH) with piped stdin and a pipe on output_fd
// (above 0); the standard streams not captured are inherited.
std::expected<Child, std::string> spawn_with_pipes(const std::vector<std::string>& argv,
                                                   const SpawnOptions& options = {});
inline std::expected<Child, std::string> spawn_with_pipes(const std::vector<std::string>& argv,
                                                          int output_fd) {
  return spawn_with_pipes(argv, SpawnOptions{.output_fd = output_fd});
}
// How a child that spawn_with_pipes started ended ("exit status 3", "killed
// by signal 9"), collecting it; empty while it runs. Waits for that child
// only, by its id.
std::optional<std::string> child_ended(int pid);
// Ends a child that spawn_with_pipes started and that is not yet collected:
// asks it to end (SIGTERM; Windows has no such request), waits up to grace,
// then kills it; collects it and says how it ended. Such a child's id cannot
// have been reused, so no other process is ever signalled.
std::string end_child(int pid, std::chrono::milliseconds grace);
// Replaces this process with argv (searched on PATH); returns only the failure.
std::string exec_program(const std::vector<std::string>& argv);
// Closes every descriptor above 2, so an inherited pipe cannot stay open for ever.
void close_inherited_descriptors();
void ignore_broken_pipes();
// Raises each soft resource limit to its hard limit (the stack to 8 MiB at
// most); returns a line for each limit raised, each it could not raise, and
// each held low by its hard limit. Windows has no such limits: nothing to do.
std::vector<std::string> raise_soft_limits();

}  // namespace qv::opcua::os
