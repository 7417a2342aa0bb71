#pragma once

// Holds the numeric libraries inside steps (OpenMP, BLAS, MKL, vecLib,
// numexpr) to the thread counts the budget grants: one thread for the whole
// iteration, a node's own count around the call of a node that runs alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/thread_budget.h"
#include "plan/execution_plan.h"
#include "platform/env.h"
#include "qv/step_plugin.h"

namespace qv::executor {

// One environment variable the engine changed and must put back.
struct EnvOverride {
  std::string name;
  bool had_previous = false;  // it existed before, possibly empty
  std::string previous_value;
  bool active = false;
};

// A BLAS library's own thread count, changed for one call.
struct BlasOverride {
  OmpSetFn set_threads = nullptr;  // same shape: void(int)
  std::int32_t previous = 0;
};

// Both scopes put back what they changed when they go away, also when an
// exception unwinds past them: a change left behind would hold every later
// step of the process to it. Putting back allocates nothing.
struct IterationEnvScope {
  std::vector<EnvOverride> overrides;
  std::vector<BlasOverride> blas;  // running BLAS libraries held to one thread

  IterationEnvScope() = default;
  IterationEnvScope(IterationEnvScope&&) = default;  // the source is left with nothing to undo
  IterationEnvScope& operator=(IterationEnvScope&&) = delete;
  ~IterationEnvScope();
};

struct StepEnvScope {
  platform::EnvironmentLock env_lock;  // owned while the node runs alone
  std::vector<EnvOverride> overrides;
  std::vector<BlasOverride> blas;
  StepThreadInfo thread_info{};
  OpenMpApi openmp;
  bool openmp_applied = false;
  std::int32_t saved_max_threads = 0;
  std::int32_t saved_dynamic = 0;
  std::int32_t saved_nested = 0;
  std::int32_t saved_max_active_levels = 0;

  StepEnvScope() = default;
  StepEnvScope(const StepEnvScope&) = delete;
  StepEnvScope& operator=(const StepEnvScope&) = delete;
  ~StepEnvScope();
};

// Pins the thread variables, and the BLAS libraries already running in the
// process (they read their variables only when they start), to one thread.
// Scheduling thread, at the start of an iteration.
[[nodiscard]] IterationEnvScope open_iteration_env_scope(const ThreadBudget& budget);

// Prepares one step call on the worker that makes it: fills and points the
// context's thread_info at the scope's record, raises the counts of a node
// that runs alone with several threads, sets the thread's OpenMP settings.
// The scope must stay where it is until it is closed.
void open_step_env_scope(const ThreadBudget& budget, const plan::PlanNode& node,
                         StepContext& context, StepEnvScope& scope);

// The thread record handed to a step (version 1, the budget's determinism,
// the node's step_threads saturated to 32 bits).
[[nodiscard]] StepThreadInfo step_thread_info(const ThreadBudget& budget,
                                              const plan::PlanNode& node);

// Whether the node's step scope changes nothing but the thread record: the
// node does not run alone with several threads and is not an OpenMP step.
// Such a node can be called with just step_thread_info, which spares most
// nodes the scope's setup.
[[nodiscard]] bool step_scope_is_plain(const ThreadBudget& budget, const plan::PlanNode& node);

// Puts back everything the scope changed, in the order it was changed; a
// closed scope has nothing left to put back.
void close_env_scope(IterationEnvScope& scope) noexcept;
void close_env_scope(StepEnvScope& scope) noexcept;

}  // namespace qv::executor
