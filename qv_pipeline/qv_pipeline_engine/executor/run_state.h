#pragma once

// Everything one plan iteration shares between the scheduling thread and the
// node tasks. Created and destroyed by run_plan_iteration.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "executor/payload_json.h"
#include "executor/run_layout.h"
#include "executor/spin_lock.h"
#include "executor/thread_budget.h"
#include "executor/worker_pool.h"
#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::executor {

struct TraceBuffer;

// What two cores pass between them when one writes what the other reads.
inline constexpr std::size_t kCacheLine = 64;

// Why a node or the scheduler failed where no message may be built (a
// handler of an exception that may be the lack of memory itself).
inline constexpr const char* kOutOfMemory = "out of memory";
inline constexpr const char* kUnexpectedException = "unexpected exception";

struct NodeRunState {
  // `memory` is prepared for the plan (prepare_run_memory).
  NodeRunState(const plan::ExecutionPlan& plan, const ThreadBudget& budget,
               PayloadAllocator allocator, const std::atomic<bool>& stop_request,
               RunMemory& memory);

  const plan::ExecutionPlan& plan;
  const ThreadBudget budget;
  PayloadAllocator allocator;

  // Input slots of every node, one run per node starting at
  // layout.slot_offset[n], and the rest of the run-time memory: kept from one
  // iteration to the next (run_layout.h).
  const RunLayout& layout;
  std::vector<Payload>& input_slots;
  std::vector<std::vector<LabelledPayload>>& multi_inputs;
  NodeSync* const node_sync;

  std::uint64_t workers = 1;          // a task beyond this many would only wait in the pool
  std::uint32_t* const run_ns;        // RunMemory::run_ns
  std::uint64_t ticks_per_us = 1000;  // of run_clock_now

  TraceBuffer* trace = nullptr;        // records every node run when set
  void* const* node_states = nullptr;  // NodeStates::states(), one per node

  // Guarded by scheduler_lock. On one cache line of its own: every task
  // writes it, and the fields above are read by every task.
  alignas(kCacheLine) SpinLock scheduler_lock;
  // Ready nodes in the order they became ready; those before ready_head have
  // been taken. A vector with a moving head: taking the front, by far the
  // most common case, moves nothing.
  std::vector<std::int32_t> ready_queue;  // starts with the nodes without inputs
  std::size_t ready_head = 0;
  std::uint64_t available_threads = 0;
  std::uint64_t running = 0;       // dispatched tasks that still hold their units
  std::uint64_t running_long = 0;  // those of them that may run long (worth_handing)
  std::uint64_t completed = 0;     // nodes that ran to the end (or stopped the iteration early)

  // Read before every node runs; set by every failure.
  alignas(kCacheLine) std::atomic<bool> failed{false};
  std::atomic<bool> stop_early{false};
  // The caller's stop request, read before every node runs: once set, no
  // further node starts. `interrupted` tells that a node was left out for it.
  const std::atomic<bool>& stop_request;
  std::atomic<bool> interrupted{false};

  std::mutex error_lock;
  std::string error;  // the failure that wrote last

  // A failure recorded without a message: the node (-1 for the scheduler)
  // and a fixed reason, turned into text once the workers are done.
  SpinLock untold_lock;
  std::int32_t untold_node = -1;
  const char* untold_reason = nullptr;
};

// Marks the iteration failed with the message (the last writer's text stays).
void record_failure(NodeRunState& state, std::string message);

// Marks the iteration failed without building a message: for exception
// handlers, which must not allocate. `reason` is a text that lives for ever.
void record_untold_failure(NodeRunState& state, std::int32_t node, const char* reason) noexcept;

// Runs node task steps up to the deliveries: assembles the arguments, calls
// the step inside its environment scope, delivers the outputs. Nodes whose
// last input this task delivered are appended to `made_ready` in delivery
// order; the caller puts them in the ready queue. Returns whether the node
// counts as completed; the caller counts it under the scheduler lock, which
// it takes anyway. A recorded run sets `recording_ticks` to the run-clock
// ticks its recording took (left alone otherwise). Never throws.
[[nodiscard]] bool run_node(NodeRunState& state, NodeTask task,
                            std::vector<std::int32_t>& made_ready,
                            std::uint64_t& recording_ticks) noexcept;

}  // namespace qv::executor
