#include "plan/execution_plan.h"

namespace qv::plan {

void clear_plan(ExecutionPlan& plan) {
  plan.nodes.clear();
  plan.edges.clear();
  plan.levels.clear();
  plan.parameter_storage.clear();
  plan.runtime_storage.clear();
}

std::byte* append_buffer(std::vector<ByteBuffer>& storage, std::size_t size) {
  // make_unique value-initialises: the buffer starts zero-filled.
  storage.push_back(ByteBuffer{std::make_unique<std::byte[]>(size), size});
  return storage.back().bytes.get();
}

}  // namespace qv::plan
