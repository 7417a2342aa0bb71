/*
 * Wraps the Linux system calls the front end and the owner need: environment and files, local
 * sockets, transfers bounded by a deadline, and child processes. Failures come back as text built
 * from errno or a spawn's return code, and descriptors handed to callers travel in UniqueFd, so an
 * early return closes them. write_all and read_line loop over a system call and wait_for,
 * measuring against one absolute deadline, so retries never extend the total time. A server goes
 * from try_lock_file through listen_local, wait_readable and accept_peer to the transfers, while
 * the spawn functions hand argv straight to the kernel without a shell.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "os.h"

extern char** environ;

namespace qv::opcua::os {
namespace {

std::string error_text(int code) { return std::system_category().message(code); }

// The pointers borrow the strings' storage, so argv must outlive the result and stay unchanged
// until the spawn or exec call returns. The closing null is how those calls find the end of the
// list.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::expected<sockaddr_un, std::string> local_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 characters
  // passes and one of 108 is refused rather than cut short.
  if (path.size() >= sizeof(address.sun_path)) {
    return std::unexpected("socket path is too long: '" + path + "'");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Rounds up, so 0.4 ms left becomes a 1 ms wait instead of a zero one that would report a timeout
// early. A deadline already past gives 0, never a negative number, which poll would take as "wait
// for ever".
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for one descriptor; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The remaining time is computed anew on each pass, so signals cannot stretch the wait. Even
  // after the deadline poll still looks once, and data already waiting is found.
  for (;;) {
    pollfd item{fd, events, 0};
    int ready = ::poll(&item, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

unsigned current_uid() { return ::getuid(); }
int current_pid() { return ::getpid(); }

// A variable that is set but empty gives an empty string, not nullopt; callers can tell the two
// apart.
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<PathInfo, std::string> path_info(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // A missing parent directory also gives ENOENT and so counts as "nothing there"; other
    // failures are errors.
    if (errno == ENOENT) return PathInfo{};
    return std::unexpected("cannot inspect '" + path + "': " + error_text(errno));
  }
  return PathInfo{true, S_ISLNK(status.st_mode), S_ISDIR(status.st_mode),
                  static_cast<unsigned>(status.st_uid),
                  static_cast<unsigned>(status.st_mode & 07777)};
}

std::expected<void, std::string> make_private_directory(const std::string& path) {
  // mkdir reports EEXIST for a file or a symlink as well as for a directory, so success here says
  // nothing about the entry's type, owner or mode.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create '" + path + "': " + error_text(errno));
  }
  return {};
}

std::expected<std::string, std::string> executable_path() {
  std::string buffer(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
  // treated as a failure.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return std::unexpected("cannot find this program's own path: " + error_text(errno));
  }
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<UniqueFd, ConnectError> connect_local(const std::string& path) {
  auto address = local_address(path);
  if (!address) return std::unexpected(ConnectError{false, address.error()});
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(ConnectError{false, "socket: " + error_text(errno)});
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    // Saved at once, because building the message may change errno. ENOENT means no socket file;
    // ECONNREFUSED means a file whose listener is gone.
    int code = errno;
    bool refused = code == ENOENT || code == ECONNREFUSED;
    return std::unexpected(
        ConnectError{refused, "cannot connect to '" + path + "': " + error_text(code)});
  }
  return fd;
}

std::expected<UniqueFd, std::string> listen_local(const std::string& path) {
  auto address = local_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected("socket: " + error_text(errno));
  // bind creates the socket file and fails if the path exists, so a leftover file has to be
  // removed first, and only by whoever may be sure no one is listening.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::unexpected("cannot bind '" + path + "': " + error_text(errno));
  }
  if (::listen(fd.get(), 64) != 0) return std::unexpected("listen: " + error_text(errno));
  return fd;
}

std::expected<Peer, std::string> accept_peer(int listen_fd) {
  // The flags are not inherited from the listening socket, so they are set again here. With no
  // connection waiting this returns an error instead of blocking.
  UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.valid()) return std::unexpected("accept: " + error_text(errno));
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::unexpected("SO_PEERCRED: " + error_text(errno));
  }
  return Peer{std::move(fd), static_cast<unsigned>(credentials.uid)};
}

// The lock lives as long as the returned descriptor: closing it, or the process ending, releases
// it. O_CLOEXEC keeps a started program from holding it on. The file itself stays behind.
std::expected<std::optional<UniqueFd>, std::string> try_lock_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected("cannot open '" + path + "': " + error_text(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>{};
    return std::unexpected("cannot lock '" + path + "': " + error_text(errno));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

std::expected<void, std::string> write_all(int fd, std::string_view data,
                                           Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_DONTWAIT keeps a blocking socket from stalling past the deadline, and MSG_NOSIGNAL turns
    // a closed peer into an error. A pipe, such as a child's input, fails with ENOTSOCK and goes
    // through write, where only ignore_broken_pipes prevents SIGPIPE.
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
                                                  Clock::time_point deadline) {
  std::string line;
  char chunk[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::unexpected(kTimedOut);
    ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return std::unexpected("cannot receive: " + error_text(errno));
    if (got == 0) return std::unexpected("connection closed before a full reply");
    line.append(chunk, static_cast<std::size_t>(got));
    if (auto end = line.find('\n'); end != std::string::npos) {
      // Bytes after the line feed are dropped with the chunk, so a connection can carry only one
      // line per direction that is read this way.
      line.resize(end);
      return line;
    }
    if (line.size() > max_bytes) return std::unexpected("reply is larger than allowed");
  }
}

bool wait_readable(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (const PollItem& item : items) fds.push_back(pollfd{item.fd, POLLIN, 0});
  int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  // An interrupted wait counts as success but leaves the readable flags as the caller passed them.
  if (ready < 0) return errno == EINTR;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Hang-ups and errors count as readable, so that the next read reports them.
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
      // A short read means the descriptor is drained for now: of 20000 waiting bytes, 16384 come
      // first, then 3616 end the loop. After a full chunk it reads again, so the descriptor must
      // be non-blocking.
      if (static_cast<std::size_t>(got) < sizeof(chunk)) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  // The order matters: 2 becomes a copy of the log opened as 1, and only then is everything from 3
  // up closed.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session: the owner outlives this front end and ignores its terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  // A signal mask survives exec, so an empty one is set lest signals blocked in the caller stay
  // blocked in the new process.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  auto pointers = argv_pointers(argv);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int code = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return std::unexpected("cannot start '" + argv[0] + "': " + error_text(code));
  return {};
}

std::expected<Child, std::string> spawn_with_pipes(const std::vector<std::string>& argv,
                                                   int output_fd) {
  int input[2];
  int replies[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected("pipe: " + error_text(errno));
  if (::pipe2(replies, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return std::unexpected("pipe: " + error_text(errno));
  }
  // All four ends are close-on-exec; the child keeps just the two copies made by dup2, which lack
  // that flag. The parent's copies of the child's ends close on return, which lets it see end of
  // stream once the child's side is closed.
  UniqueFd input_read(input[0]), input_write(input[1]);
  UniqueFd replies_read(replies[0]), replies_write(replies[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, replies_write.get(), output_fd);
  auto pointers = argv_pointers(argv);
  pid_t pid = 0;
  int code = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return std::unexpected("cannot start '" + argv[0] + "': " + error_text(code));
  ::fcntl(replies_read.get(), F_SETFL, O_NONBLOCK);
  return Child{pid, std::move(input_write), std::move(replies_read)};
}

void end_child(int pid, std::chrono::milliseconds grace) {
  // kill treats zero and negative numbers as process groups or all processes, so they must not get
  // through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    // Checking every 10 ms also reaps the child as soon as it ends. A grace of zero goes straight
    // to SIGKILL.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void signal_process(int pid, bool force) {
  if (pid > 0) ::kill(pid, force ? SIGKILL : SIGTERM);
}

void reap_finished_children() {
  // Takes any finished child, whichever function started it, and discards its exit status; it
  // stops when none has finished or none is left.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::string exec_program(const std::vector<std::string>& argv) {
  auto pointers = argv_pointers(argv);
  ::execvp(argv[0].c_str(), pointers.data());
  return "cannot start '" + argv[0] + "': " + error_text(errno);
}

// Call this before opening descriptors of one's own, since it closes those too.
void close_inherited_descriptors() { ::close_range(3, ~0U, 0); }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

// Signal 0 only checks. EPERM means the process exists but belongs to another user; a finished
// child still counts until it is reaped.
bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace qv::opcua::os
