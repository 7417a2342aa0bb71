#pragma once

// Memory that steps and the executor obtain during an iteration. It outlives
// the iteration (outputs are read after it ends) and is released in one sweep
// when the next iteration begins, or when the storage goes away. Beside it,
// what the executor keeps from one iteration to the next: node run times and
// worker stacks, the per-node memory of the iterations and the plugin
// steps' own per-node state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "executor/node_states.h"
#include "executor/run_layout.h"
#include "platform/threads.h"
#include "qv/step_plugin.h"

namespace qv::executor {

struct RuntimeStorage {
  std::mutex lock;  // alloc may be called from every worker at once
  std::vector<std::unique_ptr<std::byte[]>> blocks;
  RunMemory run_memory;
  // The worker threads' stacks, kept for the next iteration's pool.
  std::vector<platform::ThreadStack> worker_stacks;
  // Made before a node's first call, freed when the storage goes: the
  // storage's owner keeps the plan and its plugins loaded for longer.
  NodeStates node_states;
};

// Frees every block. Scheduling thread, while no step runs.
void release_all(RuntimeStorage& storage);

// The allocator handed to steps: `alloc` takes blocks from the storage, null
// for size 0, a null user or no memory; `release` does nothing. Any thread.
[[nodiscard]] PayloadAllocator make_allocator(RuntimeStorage& storage);

}  // namespace qv::executor
