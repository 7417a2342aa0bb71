/*
 * Measures how many run_clock_now ticks fit in a microsecond by spinning against the steady clock,
 * and keeps the answer for the process.
 */
#include "executor/run_clock.h"

#include <algorithm>

namespace qv::executor {
namespace {

std::uint64_t measure_ticks_per_us() {
#if defined(__x86_64__) || defined(__i386__)
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpan = std::chrono::microseconds(200);
  const Clock::time_point start = Clock::now();
  const std::uint64_t first = run_clock_now();
  Clock::time_point now = start;
  while (now - start < kSpan) now = Clock::now();
  const std::uint64_t ticks = run_clock_now() - first;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  // Both lower bounds keep divisors from being zero, here and in callers. For example, 600000
  // ticks over 200 us give 3000.
  return std::max<std::uint64_t>(1, ticks / static_cast<std::uint64_t>(std::max<long long>(1, us)));
#else
  return 1000;  // nanoseconds
#endif
}

}  // namespace

std::uint64_t run_clock_ticks_per_us() {
  static const std::uint64_t ticks = measure_ticks_per_us();
  return ticks;
}

}  // namespace qv::executor
