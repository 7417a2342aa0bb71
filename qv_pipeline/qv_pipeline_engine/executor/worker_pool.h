#pragma once

// Up to a fixed number of worker threads with a first-in-first-out task
// queue, started and joined once per iteration. The owner starts as many
// threads as it expects work for; further threads start when a task is
// queued that no thread is free for: on a virtual machine a start and a join
// cost tens of microseconds, as much as an iteration of short steps that one
// worker keeps up with.
//
// A worker that runs out of tasks keeps looking for a short while before it
// sleeps: putting a thread to sleep and waking it costs more than most nodes
// take to run, and a thread woken onto a busy core may wait there for
// milliseconds before the kernel moves it to the idle one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "platform/threads.h"

namespace qv::executor {

// What a worker runs: a node and the budget units it holds.
struct NodeTask {
  std::int32_t node = -1;
  std::uint64_t units = 0;
};

class WorkerPool {
 public:
  // What a worker calls for each task, with the pool, to which a task may
  // submit further tasks, and whether the task is a cold one: the first the
  // thread runs since it started, and submitted rather than one of the
  // constructor's first tasks (which every pool's threads start on).
  using Runner = std::function<void(WorkerPool&, NodeTask, bool cold)>;

  // Queues `first` tasks and starts a thread for each, or `start_now`
  // threads when that is more (at least one, at most `workers`): the owner,
  // which only waits once they run, starts those the caller expects work for,
  // rather than a worker that would stop its own work for as long as a start
  // takes. The first thread starts on a task while the owner still starts
  // the others. Later tasks start further threads, up to `workers`,
  // when no thread is free for them, each off the processors of the threads
  // busy with a task and of the thread starting it. Every thread passes each
  // task to `run`. When the system refuses a thread, the pool carries on
  // with the threads it has (see size() and start_error()) and starts no
  // more. The threads run on `stacks` (grown to `workers` entries), which
  // the caller keeps for the next pool; without them, on stacks of the
  // pool's own.
  WorkerPool(std::size_t workers, Runner run, const std::vector<NodeTask>& first = {},
             std::vector<platform::ThreadStack>* stacks = nullptr, std::size_t start_now = 0);
  ~WorkerPool();  // shuts down
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads started so far; 0 when the system refused every start the
  // constructor tried, in which case no task runs. Any thread.
  [[nodiscard]] std::size_t size() const { return started_.load(std::memory_order_acquire); }
  // Why the system refused a thread (the last one it refused); empty when it
  // refused none. Any thread.
  [[nodiscard]] std::error_code start_error();

  // Queues a task. Any thread.
  void submit(NodeTask task);
  // Returns once no task is queued or running. Any thread but a worker.
  void wait_idle();
  // Lets the workers drain the queue, then joins them. Owner's thread.
  void shutdown();
  // Waits until no task is queued or running, then joins the workers: each
  // worker leaves by itself once the pool is idle, so the owner is woken once
  // (by the joins) instead of once for the idleness and again for the stop.
  // Only tasks may submit once this is called. Owner's thread.
  void finish();

 private:
  // A thread's place in the pool: its stack, and the processor it runs its
  // task on (-1 while it has none), which threads started meanwhile avoid.
  struct Slot {
    WorkerPool* pool = nullptr;
    std::atomic<int> processor{-1};
  };
  static constexpr std::size_t kMaxAvoided = 64;

  void work(Slot& slot);
  // Claims the next thread's stack when a queued task has no thread free for
  // it; the caller then calls start_worker outside the lock. Pool lock held.
  [[nodiscard]] std::optional<std::size_t> claim_start();
  // Starts the thread on the claimed stack, off the processors in `avoid`
  // and those of the threads busy with a task; false when the system
  // refused.
  bool start_worker(std::size_t stack, std::span<const int> avoid);
  // Whether a worker should leave; tells spinning workers when it is so.
  // Pool lock held.
  bool leaving();
  // Looks for work for a short while without the lock.
  void spin_for_work() const;
  void join_all();

  Runner run_;
  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<NodeTask> queue_;
  std::size_t first_left_;  // the constructor's tasks still at the queue's head
  std::size_t capacity_;
  std::vector<platform::ThreadStack>* stacks_;
  std::size_t running_ = 0;
  std::size_t looking_ = 0;      // workers without a task, spinning or asleep
  std::size_t sleeping_ = 0;     // workers waiting on work_ready_
  std::size_t starting_ = 0;     // threads claimed and not yet started
  std::size_t claimed_ = 0;      // stacks claimed so far
  bool refused_ = false;         // the system refused a thread: no further starts
  bool stop_ = false;            // leave once the queue is empty
  bool stop_when_idle_ = false;  // leave once nothing is queued or running
  // What a spinning worker watches without taking the lock.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> leave_{false};
  std::atomic<std::size_t> started_{0};
  std::unique_ptr<Slot[]> slots_;  // one per stack, for the pool's life
  std::vector<platform::ThreadStack> own_stacks_;
  std::vector<platform::ThreadHandle> threads_;  // grows under the lock
  std::error_code start_error_;
};

}  // namespace qv::executor
