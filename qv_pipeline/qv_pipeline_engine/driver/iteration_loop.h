#pragma once

// The engine's main loop: runs the plan the requested number of times with
// the interval between runs, and turns the outcome into the exit code.

#include <cstdint>

#include "driver/engine_options.h"
#include "plan/execution_plan.h"

namespace qv::driver {

// Iterations to run: "--iterations" (at least 1), or the duration divided by
// the interval, rounded up, when a duration is given.
[[nodiscard]] std::int32_t iteration_count(const EngineOptions& options);

// Runs the loop and returns the exit code: 0 when every iteration succeeded,
// 1 after the first failed one (its message on standard error), 2 for a
// duration without an interval. With "--on-iteration-failure continue" a
// failed iteration is reported with its number and the loop goes on, until
// "--max-consecutive-failures" failed in a row; the run then ends with 1 and
// the number of failed iterations. A stop request (SIGINT, SIGTERM) starts no
// further node or iteration and ends the run with one line saying where; the
// exit code counts only the iterations that ran. Main thread, once per
// process: it watches the process's stop requests.
[[nodiscard]] int run_iteration_loop(const EngineOptions& options, plan::ExecutionPlan& plan);

}  // namespace qv::driver
