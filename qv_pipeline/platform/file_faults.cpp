#include "platform/file_faults.h"

#include <cstdlib>
#include <new>

#include "platform/fault_seam.h"

namespace qv::tessary {
namespace {

platform::FaultSeam<FaultPlan, kFileOperationCount>& seam() {
  static platform::FaultSeam<FaultPlan, kFileOperationCount> instance;
  return instance;
}

}  // namespace

void set_fault_plan(std::optional<FaultPlan> plan) { seam().set_plan(plan); }

int file_operation_count(FileOperation operation) {
  return seam().count(static_cast<std::size_t>(operation));
}

int injected_fault(FileOperation operation) {
  auto call = seam().count_call(static_cast<std::size_t>(operation));
  if (!call || call->plan.operation != operation || call->plan.nth != call->number) return 0;
  switch (call->plan.effect) {
    case FaultEffect::kFail:
      return call->plan.error_code;
    case FaultEffect::kWriteNothing:
      return kInjectedWriteNothing;
    case FaultEffect::kExitProcess:
      // No destructor, no buffered output, no clean-up: as a kill would.
      std::_Exit(kSimulatedCrashExitCode);
    case FaultEffect::kThrow:
      throw std::bad_alloc();
  }
  return 0;
}

}  // namespace qv::tessary
