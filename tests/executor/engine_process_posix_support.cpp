/*
 * Runs the engine executable as a separate program that a test can signal and wait for. The
 * caller's arguments follow QV_ENGINE_EXE, and the caller's environment changes follow the one
 * that opens the gate; signals and waits then go straight to program_. wait_for_line lets a test
 * hold back until a file shows a given line.
 */
#include <sstream>
#include <thread>

#include "executor/engine_process.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> engine_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QV_ENGINE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<platform::EnvChange> with_gate_open(std::vector<platform::EnvChange> env) {
  env.insert(env.begin(), {"QV_ALLOW_DIRECT_ENGINE", "1"});
  return env;
}

}  // namespace

EngineProcess::EngineProcess(const std::vector<std::string>& args,
                             const std::vector<platform::EnvChange>& env)
    : program_(engine_argv(args), with_gate_open(env), output_.path().string()) {}

EngineProcess::~EngineProcess() = default;  // the program kills and reaps what still runs

void EngineProcess::send_signal(int signal_number) const { program_.send_signal(signal_number); }

std::optional<ProgramRun> EngineProcess::wait(std::chrono::milliseconds limit) {
  return program_.wait(limit);
}

bool wait_for_line(const std::string& path, const std::string& prefix) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (std::filesystem::exists(path)) {
      // The file may still be growing, so each pass reads it afresh from the start.
      std::istringstream in(read_file(path));
      for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qv::test
