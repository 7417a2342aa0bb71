#pragma once

// Starting programs and waiting for them: no shell is involved, and the
// child gets the caller's environment with the changes named. What a call
// returns belongs to the caller; nothing stays open after it returns. Every
// function may be called from any thread. Implemented in process_common.cpp
// over platform_posix.cpp and platform_win32.cpp; the OPC UA program's longer-lived children
// (pipes kept open, detached owners) are started by os.h. Both start and
// collect their children through child.h.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace qv::platform {

// Full path of the running program's own file; nothing when it cannot be told.
// Any thread.
using system::executable_path;

// A finished child process: its exit code and what it wrote.
struct ProcessResult {
  int exit_code = -1;      // -1 when it was killed or ended by a signal
  bool timed_out = false;  // killed because it outlived the timeout
  std::string out;
  std::string err;
};

// An environment change for a child: set the name to the value, or remove it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// Runs argv[0] (searched on PATH when it holds no separator) with the given
// arguments and environment changes, feeding it no input and capturing both
// output streams separately. A timeout of zero waits for ever. Any thread.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(
    const std::vector<std::string>& argv, const std::vector<EnvChange>& env_changes,
    std::chrono::milliseconds timeout);

// What run_captured_process saw: `started` is false when the program could not
// be started at all; `success` is true exactly when it exited with status 0.
struct CapturedRun {
  bool started = false;
  bool success = false;
  std::string output;   // standard output and standard error, interleaved
  std::string refused;  // why the program was not started although found; empty otherwise
};

// Starts a program with an argument vector (no shell), with the engine's
// standard input and environment, standard output and standard error going to
// one pipe that is read to its end before the wait. A program name without a
// separator is looked up first beside the running executable, then on PATH;
// Windows adds ".exe" to a name without extension, never looks in the
// current directory, and refuses batch files (.bat, .cmd), which it would
// hand to cmd.exe to parse the arguments again. Waits without a time limit.
// Any thread.
[[nodiscard]] CapturedRun run_captured_process(const std::vector<std::string>& argv);

// One argument quoted for a Windows command line (see platform/system.h).
using system::quote_argument;

}  // namespace qv::platform
