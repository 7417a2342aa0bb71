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
// duration without an interval. Main thread.
[[nodiscard]] int run_iteration_loop(const EngineOptions& options, plan::ExecutionPlan& plan);

}  // namespace qv::driver
