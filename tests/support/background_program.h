#pragma once

// A program the tests run in the background while they watch, signal or
// talk to it: the engine, Prometheus, node_exporter. POSIX only: its one
// implementation is background_program_posix.cpp.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace qv::test {

class BackgroundProgram {
 public:
  // Starts argv[0] (a path) with the environment changes; its output goes to
  // out.txt and err.txt in `output_dir`.
  BackgroundProgram(const std::vector<std::string>& argv,
                    const std::vector<platform::EnvChange>& env, const std::string& output_dir);
  ~BackgroundProgram();  // kills and reaps a program still running
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  const std::string& err_path() const { return err_; }
  void send_signal(int signal_number) const;
  bool running() const;
  // The finished run; nothing when it did not end within the limit.
  std::optional<ProgramRun> wait(std::chrono::milliseconds limit);

 private:
  std::string out_;
  std::string err_;
  int pid_ = -1;
};

}  // namespace qv::test
