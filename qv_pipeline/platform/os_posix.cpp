/*
 * Implements the OS layer on POSIX with Linux calls: local stream sockets, path checks, child
 * pipes, and process setup such as exec and resource limits. A client gets its descriptor from
 * connect_local; an owner takes one from listen_local, waits in wait_readable and hands it to
 * accept_peer, which adds the user id the kernel reports. The functions in side do single
 * transfers that give up instead of blocking, so a caller alternates them with wait_for until a
 * deadline. Failures come back as text or error structs, built from errno before another call can
 * change it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/child.h"
#include "platform/os.h"
#include "platform/os_sides.h"

namespace qv::opcua::os {
namespace {

using system::error_text;

std::expected<sockaddr_un, std::string> local_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so the longest path is one byte shorter than the array:
  // with Linux's 108 bytes, 107 characters pass and 108 are refused.
  if (path.size() >= sizeof(address.sun_path)) {
    return std::unexpected("socket path is too long: '" + path + "'");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

unsigned current_uid() { return ::getuid(); }
int current_pid() { return ::getpid(); }

// A missing path is a successful result, the default PathInfo; other lstat failures are errors.
// lstat describes a symbolic link itself, not its target.
std::expected<PathInfo, std::string> path_info(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return PathInfo{};
    return std::unexpected("cannot inspect '" + path + "': " + error_text(errno));
  }
  // The mask drops the file type bits: a directory's st_mode of 040700 gives mode 0700.
  return PathInfo{true, S_ISLNK(status.st_mode), S_ISDIR(status.st_mode),
                  static_cast<unsigned>(status.st_uid),
                  static_cast<unsigned>(status.st_mode & 07777)};
}

std::expected<void, std::string> make_private_directory(const std::string& path) {
  // An existing path counts as success and keeps its type, owner and mode, which path_info can
  // report.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create '" + path + "': " + error_text(errno));
  }
  return {};
}

std::expected<UniqueFd, ConnectError> connect_local(const std::string& path) {
  auto address = local_address(path);
  if (!address) return std::unexpected(ConnectError{false, address.error()});
  // Without waiting: a blocking connect sleeps while the listener's queue is
  // full, as it is when the owner is stopped.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(ConnectError{false, "socket: " + error_text(errno)});
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    int code = errno;
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody listens
    // on it. EAGAIN is kept apart as busy: a listener exists, but its queue is full.
    bool refused = code == ENOENT || code == ECONNREFUSED;
    bool busy = code == EAGAIN;
    return std::unexpected(
        ConnectError{refused, "cannot connect to '" + path + "': " + error_text(code), busy});
  }
  return fd;
}

std::expected<UniqueFd, std::string> listen_local(const std::string& path) {
  auto address = local_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected("socket: " + error_text(errno));
  // bind creates the socket file and fails if the path already exists, so a leftover file has to
  // be gone before this call.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::unexpected("cannot bind '" + path + "': " + error_text(errno));
  }
  if (::listen(fd.get(), 64) != 0) return std::unexpected("listen: " + error_text(errno));
  return fd;
}

std::expected<Peer, AcceptError> accept_peer(int listen_fd) {
  // On Linux an accepted socket does not take over the listener's flags, so both are requested
  // again here.
  UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.valid()) {
    int code = errno;
    // Nothing is wrong with the listener in these cases: no connection is waiting, a signal came,
    // or the client left before being accepted.
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) {
      return std::unexpected(AcceptError{});
    }
    // Running out of descriptors or memory does not pass by retrying at once: the connection stays
    // queued and the listener keeps polling as readable.
    bool lasting = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    return std::unexpected(AcceptError{lasting, "accept: " + error_text(code)});
  }
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::unexpected(AcceptError{false, "SO_PEERCRED: " + error_text(errno)});
  }
  return Peer{std::move(fd), static_cast<unsigned>(credentials.uid)};
}

bool wait_readable(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (const PollItem& item : items) fds.push_back(pollfd{item.fd, POLLIN, 0});
  int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (ready < 0) return errno == EINTR;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A hang-up or error counts as readable too, so that the next read finds the end or the error.
    items[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return true;
}

namespace side {

// Loops only to repeat a read cut short by a signal. read takes no flag against blocking, so the
// descriptor must already be non-blocking.
std::expected<Received, std::string> receive(int fd, std::string& buffer, std::size_t most) {
  char chunk[16384];
  most = std::min(most, sizeof(chunk));
  for (;;) {
    ssize_t got = ::read(fd, chunk, most);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return Received::kSome;
    }
    if (got == 0) return Received::kEnd;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::kNothing;
    if (errno != EINTR) return std::unexpected(error_text(errno));
  }
}

std::expected<std::size_t, std::string> send_some(int fd, std::string_view data) {
  for (;;) {
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Pipes refuse send with ENOTSOCK and get a plain write. That has no per-call flags: not
    // blocking depends on O_NONBLOCK from child_pipe, and surviving a closed reader on
    // ignore_broken_pipes.
    if (written < 0 && errno == ENOTSOCK) written = ::write(fd, data.data(), data.size());
    if (written > 0) return static_cast<std::size_t>(written);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (written == 0 || errno != EINTR) return std::unexpected(error_text(errno));
  }
}

bool wait_for(int fd, bool write, Clock::time_point deadline) {
  for (;;) {
    // Rounded up so that the wait does not end before the deadline: 2.3 ms left polls for 3 ms,
    // where truncation would give up after 2.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd item{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int ready = ::poll(&item, 1, left < 0 ? 0 : static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

std::expected<ChildPipe, std::string> child_pipe(bool child_reads) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("pipe: " + error_text(errno));
  // pipe2 puts the read end at index 0 and the write end at 1. For a child that reads, ours is
  // therefore ends[1] and theirs ends[0].
  ChildPipe made{UniqueFd(ends[child_reads ? 1 : 0]), UniqueFd(ends[child_reads ? 0 : 1])};
  // Writes to a child that stopped reading wait for a deadline, never for ever.
  ::fcntl(made.ours.get(), F_SETFL, O_NONBLOCK);
  return made;
}

const std::chrono::milliseconds kKilledChildWait{-1};

}  // namespace side

// Returns only on failure, since a successful execvp replaces the process. argv needs at least the
// program's name.
std::string exec_program(const std::vector<std::string>& argv) {
  auto pointers = system::pointers_to(argv);
  ::execvp(argv[0].c_str(), pointers.data());
  return "cannot start '" + argv[0] + "': " + error_text(errno);
}

// Keeps only descriptors 0, 1 and 2. Whatever this process opened itself is closed as well, so
// call it before opening anything that must last.
void close_inherited_descriptors() { ::close_range(3, ~0U, 0); }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

struct LimitKind {
  int resource;
  const char* name;
  rlim_t healthy;  // a hard limit below this is reported; 0: never
};

constexpr rlim_t kStackCap = 8 << 20;

std::string limit_text(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

}  // namespace

std::vector<std::string> raise_soft_limits() {
  const LimitKind kinds[] = {
      {RLIMIT_NOFILE, "open files", 256},
      {RLIMIT_NPROC, "processes", 256},
      {RLIMIT_AS, "address space (bytes)", rlim_t{4} << 30},
      {RLIMIT_DATA, "data size (bytes)", rlim_t{4} << 30},
      {RLIMIT_STACK, "stack size (bytes)", 0},
      {RLIMIT_CPU, "CPU time (seconds)", 0},
      {RLIMIT_FSIZE, "file size (bytes)", 0},
  };
  std::vector<std::string> notes;
  for (const LimitKind& kind : kinds) {
    rlimit limit{};
    if (::getrlimit(kind.resource, &limit) != 0) continue;
    rlim_t wanted = limit.rlim_max;
    // An unlimited stack changes how Linux lays out memory; 8 MiB is the usual default.
    if (kind.resource == RLIMIT_STACK && (wanted == RLIM_INFINITY || wanted > kStackCap)) {
      wanted = kStackCap;
    }
    // Soft limits are only ever raised: one that is unlimited or already at the target stays, such
    // as a 16 MiB stack above the 8 MiB cap.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
      // The hard limit is passed back unchanged, because an unprivileged process could not raise
      // it again.
      rlimit raised{wanted, limit.rlim_max};
      if (::setrlimit(kind.resource, &raised) == 0) {
        notes.push_back("raised the limit of " + std::string(kind.name) + " from " +
                        limit_text(limit.rlim_cur) + " to " + limit_text(wanted));
        // Keeps the note below correct: with 64 open files soft and 128 hard, the first note
        // reports 64 to 128 and the second says it stays at 128.
        limit.rlim_cur = wanted;
      } else {
        notes.push_back("cannot raise the limit of " + std::string(kind.name) + " from " +
                        limit_text(limit.rlim_cur) + " to " + limit_text(wanted) + ": " +
                        error_text(errno));
      }
    }
    if (kind.healthy != 0 && limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kind.healthy) {
      notes.push_back("the limit of " + std::string(kind.name) + " stays at " +
                      limit_text(limit.rlim_cur) + ": its hard limit is " +
                      limit_text(limit.rlim_max));
    }
  }
  return notes;
}

}  // namespace qv::opcua::os
