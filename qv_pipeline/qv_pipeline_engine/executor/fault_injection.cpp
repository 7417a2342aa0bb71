/*
 * Keeps the plan and the per-site check counts in one process-wide seam, with a separate flag that
 * lets injected_fault skip the seam when no plan is set.
 */
#include "executor/fault_injection.h"

#include "platform/fault_seam.h"

namespace qv::executor {
namespace {

// Must cover every FaultSite value, as the enumerators serve as indexes.
constexpr std::size_t kSiteCount = 2;

platform::FaultSeam<FaultPlan, kSiteCount>& seam() {
  static platform::FaultSeam<FaultPlan, kSiteCount> instance;
  return instance;
}

}  // namespace

void set_fault_plan(std::optional<FaultPlan> plan) {
  seam().set_plan(plan);
  detail::fault_plan_set.store(plan.has_value(), std::memory_order_relaxed);
}

int fault_check_count(FaultSite site) { return seam().count(static_cast<std::size_t>(site)); }

bool detail::fault_planned(FaultSite site) {
  auto call = seam().count_call(static_cast<std::size_t>(site));
  // With nth 2 and times 3, checks 2, 3 and 4 fail; 1 and 5 pass.
  return call && call->plan.site == site && call->number >= call->plan.nth &&
         call->number < call->plan.nth + call->plan.times;
}

}  // namespace qv::executor
