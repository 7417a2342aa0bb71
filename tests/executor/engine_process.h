#pragma once

// The built engine running in the background, for tests that signal it while
// it runs. POSIX only: its one implementation is engine_process_posix_support.cpp,
// over support/background_program.h.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/background_program.h"
#include "support/test_support.h"

namespace qv::test {

class EngineProcess {
 public:
  // Starts the engine with the policy gate opened and the environment
  // changes; its output goes to files in a scratch directory.
  EngineProcess(const std::vector<std::string>& args, const std::vector<platform::EnvChange>& env);
  ~EngineProcess();  // kills and reaps an engine still running
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  void send_signal(int signal_number) const;
  // The finished run; nothing when the engine did not end within the limit
  // (it is killed then), so that a fault fails the test instead of hanging it.
  std::optional<ProgramRun> wait(std::chrono::milliseconds limit);

 private:
  ScratchDir output_;  // before the program, whose output it holds
  BackgroundProgram program_;
};

// Waits until a line starting with the prefix is in the file (or a generous
// deadline passes); returns whether one is.
bool wait_for_line(const std::string& path, const std::string& prefix);

}  // namespace qv::test
