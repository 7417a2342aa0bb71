#include "plan/execution_plan.h"

namespace qv::plan {

std::byte* append_buffer(std::vector<ByteBuffer>& storage, std::size_t size) {
  // make_unique value-initialises: the buffer starts zero-filled.
  storage.push_back(ByteBuffer{std::make_unique<std::byte[]>(size), size});
  return storage.back().bytes.get();
}

}  // namespace qv::plan
