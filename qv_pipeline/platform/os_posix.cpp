#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/child.h"
#include "platform/env.h"
#include "platform/os.h"

extern char** environ;

namespace qv::opcua::os {
namespace {

using system::error_text;

std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::string describe_exit(const system::ChildExit& exit) {
  switch (exit.how) {
    case system::ChildExit::How::kExited:
      return "exit status " + std::to_string(exit.code);
    case system::ChildExit::How::kSignalled: {
      const char* name = ::strsignal(exit.code);
      return "killed by signal " + std::to_string(exit.code) +
             (name ? std::string(" (") + name + ")" : "");
    }
    case system::ChildExit::How::kUnknown:
      break;
  }
  return exit.note;
}

std::expected<sockaddr_un, std::string> local_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return std::unexpected("socket path is too long: '" + path + "'");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for one descriptor; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd item{fd, events, 0};
    int ready = ::poll(&item, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

}  // namespace

unsigned current_uid() { return ::getuid(); }
int current_pid() { return ::getpid(); }

Environment environment() {
  const platform::EnvironmentLock held = platform::lock_environment();
  Environment variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace_back(std::string(text.substr(0, equals)),
                           std::string(text.substr(equals + 1)));
  }
  return variables;
}

bool env_names_ignore_case() { return false; }

std::expected<PathInfo, std::string> path_info(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return PathInfo{};
    return std::unexpected("cannot inspect '" + path + "': " + error_text(errno));
  }
  return PathInfo{true, S_ISLNK(status.st_mode), S_ISDIR(status.st_mode),
                  static_cast<unsigned>(status.st_uid),
                  static_cast<unsigned>(status.st_mode & 07777)};
}

std::expected<void, std::string> make_private_directory(const std::string& path) {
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
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::unexpected("cannot bind '" + path + "': " + error_text(errno));
  }
  if (::listen(fd.get(), 64) != 0) return std::unexpected("listen: " + error_text(errno));
  return fd;
}

std::expected<Peer, AcceptError> accept_peer(int listen_fd) {
  UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.valid()) {
    int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) {
      return std::unexpected(AcceptError{});
    }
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

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

std::expected<void, std::string> write_all(int fd, std::string_view data,
                                           Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0 && errno == ENOTSOCK) written = ::write(fd, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline))
        return std::unexpected(std::string(kTimedOut) + " while sending");
      continue;
    }
    return std::unexpected("cannot send: " + error_text(errno));
  }
  return {};
}

std::expected<std::string, std::string> read_line(int fd, std::size_t max_bytes,
                                                  Clock::time_point deadline,
                                                  std::string& pending) {
  char chunk[4096];
  for (;;) {
    auto line = take_line(pending, max_bytes);
    if (!line) return std::unexpected(std::move(line.error()));
    if (*line) return **std::move(line);
    if (!wait_for(fd, POLLIN, deadline)) return std::unexpected(kTimedOut);
    ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return std::unexpected("cannot receive: " + error_text(errno));
    if (got == 0) return std::unexpected("connection closed before a full reply");
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

bool wait_readable(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (const PollItem& item : items) fds.push_back(pollfd{item.fd, POLLIN, 0});
  int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (ready < 0) return errno == EINTR;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return true;
}

bool read_available(int fd, std::string& buffer) {
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < sizeof(chunk)) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& log_path,
                                                const Environment* environment) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  // Its own session: the owner outlives this front end and ignores its terminal.
  system::ChildStart start = system::detached_start(argv, log_path, environment);
  start.program = argv[0];  // the path as given, never searched
  auto child = system::start_child(start);
  if (!child) return std::unexpected("cannot start '" + argv[0] + "': " + child.error().text);
  return {};
}

std::expected<Child, std::string> spawn_with_pipes(const std::vector<std::string>& argv,
                                                   const SpawnOptions& options) {
  auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> std::expected<void, std::string> {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("pipe: " + error_text(errno));
    read_end = UniqueFd(ends[0]);
    write_end = UniqueFd(ends[1]);
    return {};
  };
  UniqueFd input_read, input_write, replies_read, replies_write, errors_read, errors_write;
  if (auto made = make_pipe(input_read, input_write); !made) return std::unexpected(made.error());
  if (auto made = make_pipe(replies_read, replies_write); !made) {
    return std::unexpected(made.error());
  }
  if (options.capture_errors) {
    if (auto made = make_pipe(errors_read, errors_write); !made) {
      return std::unexpected(made.error());
    }
  }
  // errors_write holds nothing without capture_errors.
  auto child = system::start_child(
      system::start_with_reply_pipe(argv, options.environment, input_read.get(), options.output_fd,
                                    replies_write.get(), errors_write.get()));
  if (!child) return std::unexpected("cannot start '" + argv[0] + "': " + child.error().text);
  // Writes to a child that stopped reading wait for a deadline, never for ever.
  ::fcntl(input_write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(replies_read.get(), F_SETFL, O_NONBLOCK);
  if (errors_read.valid()) ::fcntl(errors_read.get(), F_SETFL, O_NONBLOCK);
  return Child{child->pid, std::move(input_write), std::move(replies_read), std::move(errors_read)};
}

std::optional<std::string> child_ended(int pid) {
  if (pid <= 0) return std::nullopt;
  auto exit = system::collect_child({pid, system::kNoHandle}, std::chrono::milliseconds(0));
  if (!exit) return std::nullopt;
  return describe_exit(*exit);
}

std::string end_child(int pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return "not started";
  const system::StartedChild child{pid, system::kNoHandle};
  // Until it is collected the id stays this child's, so signalling it is safe.
  if (auto ended = system::collect_child(child, std::chrono::milliseconds(0)))
    return describe_exit(*ended);
  system::signal_child(child, true);
  if (auto ended = system::collect_child(child, grace)) return describe_exit(*ended);
  system::signal_child(child, false);
  return describe_exit(*system::collect_child(child, std::chrono::milliseconds(-1)));
}

void signal_process(int pid, bool force) {
  if (pid > 0) ::kill(pid, force ? SIGKILL : SIGTERM);
}

std::string exec_program(const std::vector<std::string>& argv) {
  auto pointers = argv_pointers(argv);
  ::execvp(argv[0].c_str(), pointers.data());
  return "cannot start '" + argv[0] + "': " + error_text(errno);
}

void close_inherited_descriptors() { ::close_range(3, ~0U, 0); }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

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
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
      rlimit raised{wanted, limit.rlim_max};
      if (::setrlimit(kind.resource, &raised) == 0) {
        notes.push_back("raised the limit of " + std::string(kind.name) + " from " +
                        limit_text(limit.rlim_cur) + " to " + limit_text(wanted));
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
