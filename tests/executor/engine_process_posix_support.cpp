#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "executor/engine_process.h"
#include "platform/process.h"

extern char** environ;

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment_with(std::vector<platform::EnvChange> changes) {
  changes.insert(changes.begin(), {"QV_ALLOW_DIRECT_ENGINE", "1"});
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const platform::EnvChange& c) { return c.first == name; });
    if (!changed) entries.push_back(entry);
  }
  for (const platform::EnvChange& change : changes)
    if (change.second) entries.push_back(change.first + "=" + *change.second);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

EngineProcess::EngineProcess(const std::vector<std::string>& args,
                             const std::vector<platform::EnvChange>& env) {
  std::vector<std::string> argv{QV_ENGINE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment = environment_with(env);
  std::vector<char*> argv_pointers = pointers_to(argv);
  std::vector<char*> env_pointers = pointers_to(environment);
  const std::string out = output_.file("out.txt");
  const std::string err = output_.file("err.txt");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argv_pointers.data(),
                               env_pointers.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the engine");
  pid_ = pid;
}

EngineProcess::~EngineProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void EngineProcess::send_signal(int signal_number) const {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

std::optional<ProgramRun> EngineProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) break;
    if (Clock::now() >= deadline) return std::nullopt;  // the destructor kills it
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  ProgramRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(output_.file("out.txt"));
  run.err = read_file(output_.file("err.txt"));
  return run;
}

bool wait_for_line(const std::string& path, const std::string& prefix) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (std::filesystem::exists(path)) {
      std::istringstream in(read_file(path));
      for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qv::test
