#include "executor/fault_injection.h"

#include <array>
#include <mutex>

namespace qv::executor {
namespace {

constexpr std::size_t kSiteCount = 2;

// Checks come from every worker at once: the plan and the counts sit under
// one lock, taken only while a plan is set.
struct FaultState {
  std::mutex lock;
  std::optional<FaultPlan> plan;
  std::array<int, kSiteCount> counts{};
};

FaultState& fault_state() {
  static FaultState state;
  return state;
}

}  // namespace

void set_fault_plan(std::optional<FaultPlan> plan) {
  FaultState& state = fault_state();
  std::lock_guard guard(state.lock);
  state.plan = plan;
  state.counts.fill(0);
  detail::fault_plan_set.store(plan.has_value(), std::memory_order_relaxed);
}

int fault_check_count(FaultSite site) {
  FaultState& state = fault_state();
  std::lock_guard guard(state.lock);
  return state.counts[static_cast<std::size_t>(site)];
}

bool detail::fault_planned(FaultSite site) {
  FaultState& state = fault_state();
  std::lock_guard guard(state.lock);
  if (!state.plan) return false;
  const int count = ++state.counts[static_cast<std::size_t>(site)];
  return state.plan->site == site && count >= state.plan->nth &&
         count < state.plan->nth + state.plan->times;
}

}  // namespace qv::executor
