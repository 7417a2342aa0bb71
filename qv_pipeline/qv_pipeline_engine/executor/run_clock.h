#pragma once

// A cheap clock for timing node runs: every node is timed, and on a virtual
// machine the system's steady clock costs as much as a short node. On x86-64
// it is the CPU's time-stamp counter (invariant on every CPU the engine runs
// on); elsewhere the steady clock.

#include <chrono>
#include <cstdint>

namespace qv::executor {

inline std::uint64_t run_clock_now() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
#endif
}

// Ticks of run_clock_now in one microsecond, measured once per process (for
// a fraction of a millisecond, on the first call) against the steady clock.
[[nodiscard]] std::uint64_t run_clock_ticks_per_us();

}  // namespace qv::executor
