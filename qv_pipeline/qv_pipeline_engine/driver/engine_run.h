#pragma once

namespace qv::driver {

// The engine program's exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // a stage or an iteration failed
inline constexpr int kExitInvocation = 2;  // the command line or the policy gate refused the run

// The engine program: options, policy gate, usage, then the start-up stages
// and the run. Returns the process exit code; writes only to the standard
// streams.
[[nodiscard]] int run_engine(int argc, const char* const* argv);

}  // namespace qv::driver
