#pragma once

// Test hook of the executor's failure paths: makes chosen thread starts of the
// worker pool, or chosen allocations of the scheduler, fail as if the system
// had refused them. For tests only: nothing in the engine sets a plan. While
// no plan is set a check is one relaxed atomic load, so the checks may sit on
// the per-node path.

#include <atomic>
#include <new>
#include <optional>

namespace qv::executor {

enum class FaultSite {
  kThreadStart,  // a worker thread of the pool
  kAllocation,   // memory the scheduler and the node tasks obtain for themselves
};

struct FaultPlan {
  FaultSite site = FaultSite::kAllocation;
  int nth = 1;    // 1 = the first check at the site after the plan was set
  int times = 1;  // checks that fail from the nth on
};

// Sets or clears the plan and restarts the counts. Any thread, while no
// iteration runs.
void set_fault_plan(std::optional<FaultPlan> plan);

// Checks made at the site since the plan was set (none are counted without a
// plan). Any thread.
[[nodiscard]] int fault_check_count(FaultSite site);

namespace detail {
inline std::atomic<bool> fault_plan_set{false};
[[nodiscard]] bool fault_planned(FaultSite site);
}  // namespace detail

// Whether this check is to fail. Any thread.
[[nodiscard]] inline bool injected_fault(FaultSite site) {
  return detail::fault_plan_set.load(std::memory_order_relaxed) && detail::fault_planned(site);
}

// Throws std::bad_alloc when the plan makes this allocation fail; placed
// before the allocations it stands for.
inline void check_allocation() {
  if (injected_fault(FaultSite::kAllocation)) throw std::bad_alloc();
}

}  // namespace qv::executor
