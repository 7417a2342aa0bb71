#include "platform/file_faults.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace qv::tessary {
namespace {

// Several writers may run at once: the plan and the counts sit under one lock.
struct FaultState {
  std::mutex lock;
  std::optional<FaultPlan> plan;
  std::array<int, kFileOperationCount> counts{};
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
}

int file_operation_count(FileOperation operation) {
  FaultState& state = fault_state();
  std::lock_guard guard(state.lock);
  return state.counts[static_cast<std::size_t>(operation)];
}

int injected_fault(FileOperation operation) {
  FaultState& state = fault_state();
  std::lock_guard guard(state.lock);
  const int count = ++state.counts[static_cast<std::size_t>(operation)];
  if (!state.plan || state.plan->operation != operation || state.plan->nth != count) return 0;
  switch (state.plan->effect) {
    case FaultEffect::kFail:
      return state.plan->error_code;
    case FaultEffect::kWriteNothing:
      return kInjectedWriteNothing;
    case FaultEffect::kExitProcess:
      // No destructor, no buffered output, no clean-up: as a kill would.
      std::_Exit(kSimulatedCrashExitCode);
  }
  return 0;
}

}  // namespace qv::tessary
