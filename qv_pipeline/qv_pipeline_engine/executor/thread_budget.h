#pragma once

// How many workers an iteration runs, how many thread units running nodes may
// hold together, and what each node may use and reserves.

#include <cstdint>

#include "executor/execution_options.h"
#include "plan/execution_plan.h"

namespace qv::executor {

struct ThreadBudget {
  std::uint64_t engine_threads = 1;        // worker threads the engine may run at once
  std::uint64_t max_total_threads = 1;     // units running nodes may hold together
  std::uint64_t default_step_threads = 1;  // for a parallel step without a preference
  bool respect_step_parallelism = true;
  bool deterministic = false;
};

using OmpGetFn = std::int32_t (*)();
using OmpSetFn = void (*)(std::int32_t);

// Entry points of the process's OpenMP runtime; any may be null. Usable when
// the first two are present.
struct OpenMpApi {
  OmpGetFn get_max_threads = nullptr;
  OmpSetFn set_num_threads = nullptr;
  OmpGetFn get_dynamic = nullptr;
  OmpSetFn set_dynamic = nullptr;
  OmpGetFn get_nested = nullptr;
  OmpSetFn set_nested = nullptr;
  OmpGetFn get_max_active_levels = nullptr;
  OmpSetFn set_max_active_levels = nullptr;
};

[[nodiscard]] inline bool usable(const OpenMpApi& api) {
  return api.get_max_threads != nullptr && api.set_num_threads != nullptr;
}

// The budget for the options on a machine reporting `hardware_threads` (0 when
// unknown). Every count is at least 1.
[[nodiscard]] ThreadBudget compute_thread_budget(const ExecutionOptions& options,
                                                 std::uint64_t hardware_threads);

// Sets every node's step_threads and reserved_threads from its parallelism
// hints. Scheduling thread only, before any worker of the iteration starts.
void assign_node_threads(const ThreadBudget& budget, plan::ExecutionPlan& plan);

// The OpenMP runtime already loaded in the process under any of the
// platform's names, else the first one that can be loaded, looked up once per
// process; concurrent callers wait for the first. Any thread.
[[nodiscard]] const OpenMpApi& probe_openmp_runtime();

}  // namespace qv::executor
