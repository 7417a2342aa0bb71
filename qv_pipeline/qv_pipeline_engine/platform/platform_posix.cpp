#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qv::platform {
namespace {

std::string error_text(int code) { return std::strerror(code); }

// Closes the descriptor it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(int out_fd, int err_fd, char* const* argv) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  ::execvp(argv[0], argv);
  _exit(127);
}

void read_available(int fd, std::string& into, bool& open) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0)
    into.append(buffer, static_cast<std::size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    open = false;
}

// True once the child has ended (its status is then in `status`) or cannot be
// waited for any more.
bool child_ended(pid_t pid, int& status) {
  pid_t reaped;
  do reaped = ::waitpid(pid, &status, WNOHANG);
  while (reaped < 0 && errno == EINTR);
  return reaped != 0;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) return ::setenv(name.c_str(), value->c_str(), 1) == 0;
  return ::unsetenv(name.c_str()) == 0;
}

std::optional<std::string> executable_path() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // A full buffer may be a truncated path: leave the candidate out instead.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

const char* plugin_library_suffix() { return ".so"; }

// RTLD_LOCAL: plugins may bundle different copies of one helper library;
// global binding would let the first one's symbols serve both.
std::expected<Library, std::string> open_library(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(reason != nullptr ? std::string(reason) : std::string("unknown error"));
  }
  return Library{handle};
}

void* find_symbol(Library library, const char* name) {
  if (library.handle == nullptr) return nullptr;
  return ::dlsym(library.handle, name);
}

void close_library(Library library) {
  if (library.handle != nullptr) ::dlclose(library.handle);
}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const std::vector<EnvChange>& env_changes,
                                                      std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::unexpected(std::string("no program to run"));
  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
    return std::unexpected("cannot create pipe: " + error_text(errno));

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child's environment is prepared before fork: the child may only make
  // async-signal-safe calls.
  // Of several changes to one name, the last wins.
  std::vector<EnvChange> changes;
  for (const EnvChange& change : env_changes) {
    std::erase_if(changes, [&](const EnvChange& c) { return c.first == change.first; });
    changes.push_back(change);
  }
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const EnvChange& change : changes) replaced = replaced || change.first == name;
    if (!replaced) env_storage.push_back(std::move(entry));
  }
  for (const EnvChange& change : changes)
    if (change.second) env_storage.push_back(change.first + "=" + *change.second);
  std::vector<char*> env;
  for (std::string& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("cannot start process: " + error_text(errno));
  if (pid == 0) {
    environ = env.data();
    exec_child(out_write.fd, err_write.fd, args.data());
  }
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_open || err_open) {
    int wait_ms = -1;
    if (timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd fds[2] = {{out_open ? out_read.fd : -1, POLLIN, 0},
                     {err_open ? err_read.fd : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) read_available(out_read.fd, result.out, out_open);
    if (fds[1].revents != 0) read_available(err_read.fd, result.err, err_open);
  }

  // A child may close both streams and keep running: the timeout still holds.
  int status = -1;  // stays "not exited" if the child cannot be waited for
  bool ended = false;
  if (!result.timed_out && timeout.count() > 0) {
    while (!(ended = child_ended(pid, status))) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!ended) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace qv::platform
