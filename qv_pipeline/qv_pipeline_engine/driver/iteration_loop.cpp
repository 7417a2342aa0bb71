#include "driver/iteration_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

#include "driver/progress.h"
#include "driver/run_outputs.h"
#include "executor/runtime_storage.h"
#include "executor/scheduler.h"
#include "executor/thread_budget.h"
#include "platform/platform.h"

namespace qv::driver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitInvocation = 2;
constexpr std::int64_t kLongestSleepMs = 86'400'000;  // one day per sleep

// The target is the clock reading plus the interval, capped at the largest
// time the clock can hold; every sleep is the remaining time rounded up to
// whole milliseconds, at most a day, and the clock is read again after it.
void wait_interval(double interval_seconds) {
  const Clock::time_point start = Clock::now();
  const double limit = std::chrono::duration<double>(Clock::time_point::max() - start).count();
  const Clock::time_point target =
      interval_seconds >= limit ? Clock::time_point::max()
                                : start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(interval_seconds));
  for (Clock::time_point now = start; now < target; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(target - now);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<std::int64_t>(left.count(), kLongestSleepMs)));
  }
}

}  // namespace

std::int32_t iteration_count(const EngineOptions& options) {
  if (options.duration_seconds > 0) {
    const double count = std::ceil(options.duration_seconds / options.interval_seconds);
    // A count beyond 32 bits would run for decades; it is held at the largest.
    if (!(count < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
      return std::numeric_limits<std::int32_t>::max();
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(count));
  }
  return std::max<std::int32_t>(1, options.iterations);
}

int run_iteration_loop(const EngineOptions& options, plan::ExecutionPlan& plan) {
  if (options.duration_seconds > 0 && options.interval_seconds <= 0) {
    std::cerr << "Duration requires --interval > 0.\n";
    return kExitInvocation;
  }
  const std::int32_t count = iteration_count(options);
  const executor::ExecutionOptions execution = execution_options_of(options);
  const executor::ThreadBudget budget =
      executor::compute_thread_budget(execution, platform::hardware_threads());

  if (options.dry_run) {
    report_progress(options.debug, "Dry run", "no iteration run");
    return kExitOk;
  }
  auto outputs = start_outputs(options, plan);
  if (!outputs) {
    std::cerr << outputs.error() << '\n';
    return kExitFailed;
  }

  // Declared after the plan's owner's objects: freed before the plan goes.
  executor::RuntimeStorage storage;
  int code = kExitOk;
  for (std::int32_t i = 1; i <= count; ++i) {
    if (options.debug) {
      std::cout << "[OK] Execute plan iteration " << i << "/" << count
                << " (engine_threads=" << budget.engine_threads
                << ", max_total_threads=" << budget.max_total_threads << ")\n";
      std::cout.flush();  // steps may write to the same stream from workers
    }
    executor::IterationResult result =
        executor::run_plan_iteration(plan, execution, storage, trace_buffer(*outputs));
    record_iteration(*outputs, result);
    if (!result.ok) {
      std::cerr << result.error << '\n';
      code = kExitFailed;
      break;
    }
    if (options.interval_seconds > 0 && i < count) wait_interval(options.interval_seconds);
  }
  // Also after a failed iteration: the figures up to it are what explains it.
  if (!finish_outputs(*outputs, options, plan)) code = kExitFailed;
  return code;
}

}  // namespace qv::driver
