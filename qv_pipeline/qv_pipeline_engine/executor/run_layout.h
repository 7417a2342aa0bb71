#pragma once

// What every iteration of a plan derives from it in the same way (where each
// node's input slots lie, how each output reaches them, what each node waits
// for), and the per-node memory the iterations share. Kept from one iteration
// to the next and rewritten only where the plan changed: the workers that
// read it run on other cores than the scheduling thread that prepares it,
// and an array written anew every iteration would travel to them again, one
// cache line at a time (a quarter of a microsecond each on a virtual machine).

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "executor/payload_json.h"
#include "executor/spin_lock.h"
#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::executor {

// How deliveries reach one input slot. kNoWriter and kOneWriter need no lock
// (the pending count's read-modify-writes order the one delivery before the
// node runs); kSeveralWriters takes the node lock; a multi-input port's slot
// has a list of its own, multi_inputs[multi_list], under the node lock.
struct InputSlotKind {
  enum Writers : std::uint32_t { kNoWriter, kOneWriter, kSeveralWriters, kMultiList };
  Writers writers = kNoWriter;
  std::uint32_t multi_list = 0;  // for kMultiList only
  bool operator==(const InputSlotKind&) const = default;
};

// One output edge of a node, ready to deliver: the edges that a delivery
// would skip (out of range, listed under a node that is not their source)
// are left out.
struct Delivery {
  std::uint32_t slot = 0;         // into the input slots
  std::int32_t target = -1;       // the node the slot belongs to
  std::uint32_t source_port = 0;  // into the source's outputs
  std::int32_t edge = -1;         // the plan edge (for a multi-input label)
  InputSlotKind kind;
  bool operator==(const Delivery&) const = default;
};

struct RunLayout {
  std::vector<std::size_t> slot_offset;        // node -> first slot; one more entry at the end
  std::vector<InputSlotKind> slot_kind;        // per slot
  std::vector<std::uint32_t> delivery_offset;  // node -> first delivery; one more at the end
  std::vector<Delivery> deliveries;            // per node, in out-edge order
  std::vector<std::int32_t> pending;           // deliveries each node waits for
  std::vector<std::int32_t> sources;           // nodes that wait for none, ascending
  std::vector<std::uint64_t> units;            // reserved_threads of every node, read densely
  std::uint32_t multi_lists = 0;
  bool operator==(const RunLayout&) const = default;
};

// A node's lock and the deliveries it still waits for, side by side: a
// delivery that takes the lock then counts down, and one cache line travels
// between the cores instead of two.
struct NodeSync {
  SpinLock lock;
  std::atomic<std::int32_t> pending{0};
};

struct RunMemory {
  RunLayout layout;                  // read by the workers
  RunLayout next;                    // built by the scheduling thread, compared with `layout`
  std::vector<Payload> input_slots;  // one run per node starting at slot_offset[n]
  std::vector<std::vector<LabelledPayload>> multi_inputs;
  std::unique_ptr<NodeSync[]> node_sync;
  std::size_t node_count = 0;  // of node_sync
  // How long each node's last run took, in nanoseconds (0: it has not run
  // yet): the scheduler hands a ready node to an idle worker only when the
  // node is worth the hand-off. Each entry is written by the worker that runs
  // the node, after every read of it for that iteration. A plan of another
  // size is another plan: what was measured does not apply.
  std::vector<std::uint32_t> run_ns;
  // Every node that ran reset its pending count and its multi-input lists
  // for the next iteration (an iteration that ran every node); otherwise
  // prepare_run_memory resets them all.
  bool reset_by_nodes = false;
};

// Brings the memory up to date with the plan (whose thread counts are
// assigned) and resets what an iteration uses up. Scheduling thread, while
// no worker runs.
void prepare_run_memory(const plan::ExecutionPlan& plan, RunMemory& memory);

}  // namespace qv::executor
