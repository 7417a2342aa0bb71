// The parts of the front end's OS layer that are the same on both sides: the
// transfers with their deadlines, line framing, starting children through
// child.h and remembering them until they are collected.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/child.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/os_sides.h"

namespace qv::opcua::os {

std::expected<std::optional<std::string>, std::string> take_line(std::string& pending,
                                                                 std::size_t max_bytes) {
  if (auto end = pending.find('\n'); end != std::string::npos) {
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
  }
  if (pending.size() > max_bytes) return std::unexpected("reply is larger than allowed");
  return std::nullopt;
}

std::expected<std::optional<UniqueFd>, std::string> try_lock_file(const std::string& path) {
  auto lock = tessary::try_lock_file(path, tessary::LockFileAccess::kPrivate);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(UniqueFd((*lock)->handle.release()));
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void remove_file(const std::string& path) { (void)tessary::remove_file(path); }

Environment environment() {
  const platform::EnvironmentLock held = platform::lock_environment();
  Environment variables;
  for (const std::string& entry : system::environment_entries()) {
    // Entries starting with '=' are the Windows shell's per-drive directories.
    auto equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    variables.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return variables;
}

std::expected<void, std::string> write_all(int fd, std::string_view data,
                                           Clock::time_point deadline) {
  while (!data.empty()) {
    auto sent = side::send_some(fd, data);
    if (!sent) return std::unexpected("cannot send: " + sent.error());
    if (*sent > 0) {
      data.remove_prefix(*sent);
      continue;
    }
    if (!side::wait_for(fd, true, deadline))
      return std::unexpected(std::string(kTimedOut) + " while sending");
  }
  return {};
}

std::expected<std::string, std::string> read_line(int fd, std::size_t max_bytes,
                                                  Clock::time_point deadline,
                                                  std::string& pending) {
  for (;;) {
    auto line = take_line(pending, max_bytes);
    if (!line) return std::unexpected(std::move(line.error()));
    if (*line) return **std::move(line);
    if (!side::wait_for(fd, false, deadline)) return std::unexpected(kTimedOut);
    auto got = side::receive(fd, pending);
    if (!got) return std::unexpected("cannot receive: " + got.error());
    if (*got == side::Received::kEnd)
      return std::unexpected("connection closed before a full reply");
  }
}

bool read_available(int fd, std::string& buffer) {
  for (;;) {
    auto got = side::receive(fd, buffer);
    if (!got || *got == side::Received::kEnd) return false;
    if (*got == side::Received::kNothing) return true;
  }
}

namespace {

std::string start_failure(const std::string& program, const system::StartError& error) {
  return error.before_start ? error.text : "cannot start '" + program + "': " + error.text;
}

// The children spawn_with_pipes started, until they are collected: on
// Windows their kept handles hold the process objects, so no id is reused
// meanwhile.
struct Children {
  std::mutex lock;
  std::map<int, system::StartedChild> started;
};

Children& children() {
  static Children instance;
  return instance;
}

std::optional<system::StartedChild> find_child(int pid, bool forget) {
  std::lock_guard guard(children().lock);
  auto it = children().started.find(pid);
  if (it == children().started.end()) return std::nullopt;
  system::StartedChild child = it->second;
  if (forget) children().started.erase(it);
  return child;
}

std::string exit_text(const system::ChildExit& exit) {
  switch (exit.how) {
    case system::ChildExit::How::kExited: {
      const auto code = static_cast<std::uint32_t>(exit.code);
      // Windows crashes end with an NTSTATUS value, which reads better in hexadecimal.
      if (code >= 0xC0000000u) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(code));
        return std::string("exit status ") + hex;
      }
      return "exit status " + std::to_string(code);
    }
    case system::ChildExit::How::kSignalled:
      return "killed by signal " + std::to_string(exit.code) +
             (exit.note.empty() ? "" : " (" + exit.note + ")");
    case system::ChildExit::How::kUnknown:
      break;
  }
  return exit.note;
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& log_path,
                                                const Environment* environment) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  // Its own session: the owner outlives this front end and ignores its terminal.
  system::ChildStart start = system::detached_start(argv, log_path, environment);
  start.program = argv[0];  // the path as given, never searched
  auto child = system::start_child(start);
  if (!child) return std::unexpected(start_failure(argv[0], child.error()));
  system::close_handle(child->process);
  return {};
}

std::expected<Child, std::string> spawn_with_pipes(const std::vector<std::string>& argv,
                                                   const SpawnOptions& options) {
  if (options.output_fd < 1) return std::unexpected("the reply descriptor must be above 0");
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  auto input = side::child_pipe(true);
  if (!input) return std::unexpected(std::move(input.error()));
  auto replies = side::child_pipe(false);
  if (!replies) return std::unexpected(std::move(replies.error()));
  side::ChildPipe errors;
  if (options.capture_errors) {
    auto made = side::child_pipe(false);
    if (!made) return std::unexpected(std::move(made.error()));
    errors = *std::move(made);
  }
  // errors.theirs holds nothing without capture_errors.
  auto child = system::start_child(
      system::start_with_reply_pipe(argv, options.environment, input->theirs.get(),
                                    options.output_fd, replies->theirs.get(), errors.theirs.get()));
  if (!child) return std::unexpected(start_failure(argv[0], child.error()));
  {
    std::lock_guard guard(children().lock);
    children().started[child->pid] = *child;
  }
  return Child{child->pid, std::move(input->ours), std::move(replies->ours),
               std::move(errors.ours)};
}

std::optional<std::string> child_ended(int pid) {
  auto child = find_child(pid, false);
  if (!child) return "not a child of this process";
  auto exit = system::collect_child(*child, std::chrono::milliseconds(0));
  if (!exit) return std::nullopt;
  find_child(pid, true);  // collected: on Windows its handle was closed with it
  return exit_text(*exit);
}

std::string end_child(int pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return "not started";
  auto child = find_child(pid, true);
  if (!child) return "not a child of this process";
  // Until it is collected the id stays this child's, so signalling it is safe.
  if (auto ended = system::collect_child(*child, std::chrono::milliseconds(0)))
    return exit_text(*ended);
  // On Windows, with no polite request, the grace is the child's time to end
  // on its own (its input has been closed).
  system::signal_child(*child, true);
  if (auto ended = system::collect_child(*child, grace)) return exit_text(*ended);
  system::signal_child(*child, false);
  if (auto ended = system::collect_child(*child, side::kKilledChildWait)) return exit_text(*ended);
  // Still there after being terminated: said as GetExitCodeProcess says it (STILL_ACTIVE).
  system::close_handle(child->process);
  return "exit status 259";
}

}  // namespace qv::opcua::os
