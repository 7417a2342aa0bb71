#pragma once

namespace qv::driver {

// The engine program: options, policy gate, usage, then the start-up stages
// and the run. Returns the process exit code; writes only to the standard
// streams.
[[nodiscard]] int run_engine(int argc, const char* const* argv);

}  // namespace qv::driver
