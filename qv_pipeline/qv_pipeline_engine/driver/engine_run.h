#pragma once

#include <string>

namespace qv::driver {

// The engine program's exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // a stage or an iteration failed
inline constexpr int kExitInvocation = 2;  // the command line or the policy gate refused the run

// The engine program: options, policy gate, usage, then the start-up stages
// and the run. Returns the process exit code; writes only to the standard
// streams.
[[nodiscard]] int run_engine(int argc, const char* const* argv);

// A failed stage's message as written to standard error. With "--debug" the
// system's reason for the file the stage could not open or write follows on a
// line of its own (document::last_file_refusal); without, the message stays
// exactly as it is.
[[nodiscard]] std::string with_file_refusal(bool debug, std::string message);

}  // namespace qv::driver
