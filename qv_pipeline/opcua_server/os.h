#pragma once

// The OPC UA front end's only door to the operating system; os_posix.cpp is
// its one implementation. Every function may be called from any thread.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::opcua::os {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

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
std::optional<std::string> get_env(const char* name);
std::expected<PathInfo, std::string> path_info(const std::string& path);
// Creates the directory with mode 0700; an existing entry is left for the caller to check.
std::expected<void, std::string> make_private_directory(const std::string& path);
std::expected<std::string, std::string> executable_path();
std::expected<std::string, std::string> read_text_file(const std::string& path);

// Local sockets. `refused` tells "nobody listens there" from other failures.
struct ConnectError {
  bool refused = false;
  std::string message;
};
std::expected<UniqueFd, ConnectError> connect_local(const std::string& path);
std::expected<UniqueFd, std::string> listen_local(const std::string& path);
struct Peer {
  UniqueFd fd;
  unsigned uid = 0;
};
// Accepts one waiting connection with the peer's user id from the kernel (SO_PEERCRED).
std::expected<Peer, std::string> accept_peer(int listen_fd);
// Takes an exclusive lock on the file without waiting; empty when another process holds it.
std::expected<std::optional<UniqueFd>, std::string> try_lock_file(const std::string& path);
void remove_file(const std::string& path);

// Blocking transfers bounded by a deadline; a missed deadline's message holds kTimedOut.
inline constexpr const char* kTimedOut = "timed out";
std::expected<void, std::string> write_all(int fd, std::string_view data,
                                           Clock::time_point deadline);
// Reads up to and without the first line feed; fails past max_bytes or at the deadline.
std::expected<std::string, std::string> read_line(int fd, std::size_t max_bytes,
                                                  Clock::time_point deadline);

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
// Starts argv detached in a session of its own: stdin from /dev/null, stdout
// and stderr appended to log_path, no other descriptors.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& log_path);
struct Child {
  int pid = -1;
  UniqueFd input;    // the child's standard input
  UniqueFd replies;  // what the child writes to its descriptor output_fd (non-blocking)
};
// Starts argv (searched on PATH) with piped stdin and a pipe on output_fd; the
// other standard streams are inherited.
std::expected<Child, std::string> spawn_with_pipes(const std::vector<std::string>& argv,
                                                   int output_fd);
// Ends the child: asks with SIGTERM, waits up to grace, then SIGKILL; reaps it.
void end_child(int pid, std::chrono::milliseconds grace);
// SIGTERM, or SIGKILL when forced.
void signal_process(int pid, bool force);
void reap_finished_children();
// Replaces this process with argv (searched on PATH); returns only the failure.
std::string exec_program(const std::vector<std::string>& argv);
// Closes every descriptor above 2, so an inherited pipe cannot stay open for ever.
void close_inherited_descriptors();
void ignore_broken_pipes();
bool process_exists(int pid);

}  // namespace qv::opcua::os
