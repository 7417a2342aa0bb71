// The POSIX side of the child starter: posix_spawn with file actions, so no
// code runs in the child between fork and exec.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/child.h"
#include "platform/env.h"

extern char** environ;

namespace qv::system {
namespace {

// "NAME=value" entries: the given environment, or this process's with the
// changes applied. Called under the environment lock.
std::vector<std::string> child_environment(const ChildStart& start) {
  std::vector<std::string> entries;
  if (start.environment != nullptr) {
    for (const auto& [name, value] : *start.environment) entries.push_back(name + "=" + value);
    return entries;
  }
  entries = environment_entries();
  apply_env_changes(
      entries, start.env_changes, [](const std::string& text) { return text; }, std::equal_to<>());
  return entries;
}

// Owns the spawn file actions and attributes for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void add_stream(SpawnSetup& setup, const ChildStream& stream, int target) {
  switch (stream.kind) {
    case ChildStream::Kind::kInherit:
      break;
    case ChildStream::Kind::kNull:
      ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                         target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      break;
    case ChildStream::Kind::kHandle:
      ::posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(stream.handle), target);
      break;
    case ChildStream::Kind::kAppendFile:
      ::posix_spawn_file_actions_addopen(&setup.actions, target, stream.path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
      break;
  }
}

ChildExit unknown_exit(std::string note) {
  ChildExit exit;
  exit.note = std::move(note);
  return exit;
}

}  // namespace

std::expected<StartedChild, StartError> start_child(const ChildStart& start) {
  if (start.argv.empty()) return std::unexpected(StartError{EINVAL, error_text(EINVAL)});
  SpawnSetup setup;
  add_stream(setup, start.input, STDIN_FILENO);
  add_stream(setup, start.output, STDOUT_FILENO);
  // One file for both output streams is opened once and shared.
  if (shares_output_file(start))
    ::posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  else
    add_stream(setup, start.error, STDERR_FILENO);
  if (start.extra_fd >= 0)
    ::posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(start.extra),
                                       start.extra_fd);
  if (start.close_others)
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, std::max(3, start.extra_fd + 1));
  if (!start.directory.empty())
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, start.directory.c_str());
  short flags = 0;
  if (start.detach) {
    flags |= POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK;
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  }
  ::posix_spawnattr_setflags(&setup.attributes, flags);

  const std::string& program = start.program.empty() ? start.argv[0] : start.program;
  std::vector<char*> argv = pointers_to(start.argv);
  pid_t pid = -1;
  int rc = 0;
  {
    // A child started while another thread changes a variable would see half of it.
    const platform::EnvironmentLock held = platform::lock_environment();
    std::vector<std::string> environment = child_environment(start);
    std::vector<char*> envp = pointers_to(environment);
    rc = start.program.empty() ? ::posix_spawnp(&pid, program.c_str(), &setup.actions,
                                                &setup.attributes, argv.data(), envp.data())
                               : ::posix_spawn(&pid, program.c_str(), &setup.actions,
                                               &setup.attributes, argv.data(), envp.data());
  }
  if (rc != 0) return std::unexpected(StartError{static_cast<unsigned long>(rc), error_text(rc)});
  return StartedChild{pid, kNoHandle};
}

std::optional<ChildExit> collect_child(const StartedChild& child, std::chrono::milliseconds wait) {
  if (child.pid <= 0) return unknown_exit("ended (" + error_text(ECHILD) + ")");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // Without a limit the wait blocks; with one it looks and sleeps a little.
    pid_t got = ::waitpid(child.pid, &status, wait.count() < 0 ? 0 : WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unknown_exit("ended (" + error_text(errno) + ")");
    if (got == child.pid) {
      if (WIFEXITED(status)) return ChildExit{ChildExit::How::kExited, WEXITSTATUS(status), {}};
      if (WIFSIGNALED(status)) {
        const char* name = ::strsignal(WTERMSIG(status));
        return ChildExit{ChildExit::How::kSignalled, WTERMSIG(status), name ? name : ""};
      }
      return unknown_exit("status " + std::to_string(status));
    }
    if (wait.count() == 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void signal_child(const StartedChild& child, bool polite) noexcept {
  if (child.pid > 0) ::kill(child.pid, polite ? SIGTERM : SIGKILL);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

}  // namespace qv::system
