/*
 * Starts a program with posix_spawn, sends its output to two files, and lets a test signal it or
 * poll for its end. The process id is the state the methods share: it is set once the spawn
 * succeeds and goes back to -1 when wait() has collected the exit status. The output is read from
 * the files only after the program has ended.
 */
#include "support/background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// An inherited entry is dropped when a change names it, so a variable set by one change appears
// once: with A=1 inherited, {A, 2} leaves just A=2, and {A, nullopt} leaves no A.
std::vector<std::string> environment_with(const std::vector<platform::EnvChange>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (std::none_of(changes.begin(), changes.end(),
                     [&](const platform::EnvChange& c) { return c.first == name; }))
      entries.push_back(entry);
  }
  for (const platform::EnvChange& change : changes)
    if (change.second) entries.push_back(change.first + "=" + *change.second);
  return entries;
}

// The pointers refer into the caller's strings, which must stay alive and unmodified while the
// array is in use. The closing null marks the end for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::vector<platform::EnvChange>& env,
                                     const std::string& output_dir)
    : out_(output_dir + "/out.txt"), err_(output_dir + "/err.txt") {
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = environment_with(env);
  std::vector<char*> argv_pointers = pointers_to(args);
  std::vector<char*> env_pointers = pointers_to(environment);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv_pointers.data(),
                               env_pointers.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // The destructor does not run after this throw, so the file actions are released before it.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  pid_ = pid;
}

BackgroundProgram::~BackgroundProgram() {
  // The guard matters because kill() with -1 or 0 would signal many processes instead of one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void BackgroundProgram::send_signal(int signal_number) const {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool BackgroundProgram::running() const {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::optional<ProgramRun> BackgroundProgram::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    // Checking before the deadline means that even a limit of 0 notices a program that has already
    // ended. On a timeout the id is kept, so the caller can wait again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The system may reuse a collected id, so it is forgotten here.
  pid_ = -1;
  ProgramRun run;
  // A program ended by a signal has no exit status and reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out_);
  run.err = read_file(err_);
  return run;
}

}  // namespace qv::test
