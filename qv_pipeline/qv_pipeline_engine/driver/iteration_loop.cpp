#include "driver/iteration_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "document/json_text.h"
#include "driver/engine_run.h"
#include "driver/journal_lines.h"
#include "driver/progress.h"
#include "driver/run_outputs.h"
#include "executor/runtime_storage.h"
#include "executor/scheduler.h"
#include "executor/thread_budget.h"
#include "platform/stop.h"
#include "platform/threads.h"
#include "service/service_run.h"

namespace qv::driver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLongestSleepMs = 86'400'000;  // one day per sleep
constexpr double kLongestGraceSeconds = 86'400;

// Where the run stands, for the stop watcher's thread, which writes the last
// line itself when running nodes outlast the grace period. Process-wide, as
// stop requests are.
struct RunProgress {
  std::atomic<std::int32_t> count{0};
  std::atomic<std::int32_t> finished{0};  // iterations that ran to their end
  std::atomic<std::int32_t> failed{0};
  std::atomic<bool> last_failed{false};      // the last iteration that ran to its end
  std::atomic<bool> stop_is_success{false};  // "--on-iteration-failure continue"
  std::atomic<double> grace_seconds{0};
  std::atomic<bool> over{false};  // the last words are being written
};

RunProgress progress;

// Claims the right to end the run; false when the stop watcher has it.
bool claim_the_end() { return !progress.over.exchange(true); }

// A continuing run that a stop request (the service manager's, say) ended is a
// success when its last iteration succeeded: the failures before it were
// overcome and are counted in the last line, not in the exit code.
int exit_code_of(std::int32_t failed, bool last_failed, bool stopped) {
  if (failed == 0) return kExitOk;
  if (stopped && !last_failed && progress.stop_is_success.load()) return kExitOk;
  return kExitFailed;
}

// Called on the stop watcher's thread when the grace period after a stop
// request has passed with nodes still running. No allocation: memory may be
// what is short.
std::optional<int> report_grace_expired() {
  if (!claim_the_end()) return std::nullopt;  // the loop is ending by itself
  const std::int32_t finished = progress.finished.load();
  const std::int32_t failed = progress.failed.load();
  const bool journal = JournalLines::active();
  std::fprintf(stderr,
               "%sstopped after iteration %d of %d (iteration %d was cut short: nodes still "
               "running after the %g s grace period)\n",
               journal ? "<6>" : "", finished, progress.count.load(), finished + 1,
               progress.grace_seconds.load());
  if (failed > 0)
    std::fprintf(stderr, "%s%d of %d iterations failed\n", journal ? "<4>" : "", failed, finished);
  return exit_code_of(failed, progress.last_failed.load(), true);
}

std::chrono::milliseconds grace_of(double seconds) {
  seconds = std::clamp(seconds, 0.0, kLongestGraceSeconds);
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// The target is the clock reading plus the interval, capped at the largest
// time the clock can hold; every sleep is the remaining time rounded up to
// whole milliseconds, at most a day, and the clock is read again after it.
// A stop request ends the wait at once; returns false then. A service
// manager's watchdog is fed at its period during the wait.
bool wait_interval(double interval_seconds, const service::ServiceRun& service) {
  const Clock::time_point start = Clock::now();
  const double limit = std::chrono::duration<double>(Clock::time_point::max() - start).count();
  const Clock::time_point target =
      interval_seconds >= limit ? Clock::time_point::max()
                                : start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(interval_seconds));
  const std::int64_t longest = std::min<std::int64_t>(
      kLongestSleepMs, service::watchdog_period(service)
                           .value_or(std::chrono::milliseconds(kLongestSleepMs))
                           .count());
  for (Clock::time_point now = start; now < target; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(target - now);
    if (platform::wait_for_stop(
            std::chrono::milliseconds(std::min<std::int64_t>(left.count(), longest))))
      return false;
    service::keep_alive(service);
  }
  return true;
}

executor::IterationResult run_one(plan::ExecutionPlan& plan,
                                  const executor::ExecutionOptions& execution,
                                  executor::RuntimeStorage& storage, executor::TraceBuffer* trace) {
  try {
    return executor::run_plan_iteration(plan, execution, storage, &platform::stop_request_flag(),
                                        trace);
  } catch (const std::bad_alloc&) {  // no memory even for the iteration's message
    return {false, "Execution failed: out of memory"};
  }
}

// The counts a run ends with.
struct Tally {
  std::int32_t finished = 0;  // iterations that ran to their end
  std::int32_t failed = 0;
  std::int32_t failed_in_a_row = 0;
  bool last_failed = false;
  bool stopped = false;    // a stop request ended the run early
  bool cut_short = false;  // ... in the middle of iteration finished + 1
};

int end_of_run(const Tally& tally, std::int32_t count) {
  const int code = exit_code_of(tally.failed, tally.last_failed, tally.stopped);
  // The stop watcher is writing the last words and ends the process.
  if (!claim_the_end()) platform::end_process(code);
  if (tally.stopped) {
    std::cerr << "stopped after iteration " << tally.finished << " of " << count;
    if (tally.cut_short) std::cerr << " (iteration " << tally.finished + 1 << " was cut short)";
    std::cerr << '\n';
  }
  if (tally.failed > 0)
    std::cerr << tally.failed << " of " << tally.finished << " iterations failed\n";
  return code;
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
  document::clear_file_refusal();
  auto outputs = start_outputs(options, plan);
  if (!outputs) {
    std::cerr << with_file_refusal(options.debug, outputs.error()) << '\n';
    return kExitFailed;
  }

  service::ServiceOptions service_options{options.metrics_listen, options.metrics_file,
                                          options.max_consecutive_failures};
  if (options.metrics_listen && !service::metrics_endpoint_available()) {
    std::cerr << service::kNoMetricsEndpointMessage << '\n';
    return kExitInvocation;
  }
  auto service = service::start_service(service_options, plan);
  if (!service) {
    std::cerr << service.error() << '\n';
    return kExitFailed;
  }
  // With port 0 the system chose it: this line is the only place to learn it.
  if (service->endpoint)
    std::cerr << "serving metrics on "
              << service::endpoint_url(*options.metrics_listen, *service->endpoint) << '\n';

  progress.count = count;
  progress.stop_is_success = options.on_iteration_failure == IterationFailurePolicy::kContinue;
  progress.grace_seconds = std::clamp(options.stop_grace_seconds, 0.0, kLongestGraceSeconds);
  platform::watch_stop_requests(grace_of(options.stop_grace_seconds), report_grace_expired);
  const std::atomic<bool>& stop = platform::stop_request_flag();

  // Declared after the plan's owner's objects: freed before the plan goes.
  executor::RuntimeStorage storage;
  Tally tally;
  for (std::int32_t i = 1; i <= count; ++i) {
    if (stop.load()) {
      tally.stopped = true;
      break;
    }
    const Clock::time_point began = Clock::now();
    if (options.debug) {
      std::cout << "[OK] Execute plan iteration " << i << "/" << count
                << " (engine_threads=" << budget.engine_threads
                << ", max_total_threads=" << budget.max_total_threads << ")\n";
      std::cout.flush();  // steps may write to the same stream from workers
    }
    executor::IterationResult result = run_one(plan, execution, storage, trace_buffer(*outputs));
    record_iteration(*outputs, result);
    if (result.stopped) {
      tally.stopped = tally.cut_short = true;
      break;
    }
    progress.finished = tally.finished = i;
    progress.last_failed = tally.last_failed = !result.ok;
    const service::IterationEnd end{i,
                                    count,
                                    result.ok,
                                    result.error,
                                    std::chrono::duration<double>(Clock::now() - began).count(),
                                    tally.failed + (result.ok ? 0 : 1)};
    if (auto problem = service::end_iteration(*service, trace_buffer(*outputs), end))
      std::cerr << *problem << '\n';
    if (result.ok) {
      tally.failed_in_a_row = 0;
    } else {
      progress.failed = ++tally.failed;
      ++tally.failed_in_a_row;
      if (options.on_iteration_failure == IterationFailurePolicy::kStop) {
        if (!claim_the_end()) platform::end_process(kExitFailed);
        std::cerr << result.error << '\n';
        // The figures up to the failure are what explains it.
        (void)finish_outputs(*outputs, options, plan);
        return kExitFailed;
      }
      std::cerr << "iteration " << i << "/" << count << " failed: " << result.error << '\n';
      if (options.max_consecutive_failures > 0 &&
          static_cast<std::uint32_t>(tally.failed_in_a_row) >= options.max_consecutive_failures) {
        std::cerr << "ending the run after " << tally.failed_in_a_row
                  << " failed iterations in a row\n";
        break;
      }
    }
    if (options.interval_seconds > 0 && i < count &&
        !wait_interval(options.interval_seconds, *service)) {
      tally.stopped = true;
      break;
    }
  }
  if (tally.stopped) service::stop_service(*service);
  // Also after failed iterations: the figures up to them are what explains them.
  const bool outputs_written = finish_outputs(*outputs, options, plan);
  const int code = end_of_run(tally, count);
  return outputs_written ? code : kExitFailed;
}

}  // namespace qv::driver
