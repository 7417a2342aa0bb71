#pragma once

// A fixed set of worker threads with a first-in-first-out task queue, started
// and joined once per iteration.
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
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::executor {

// What a worker runs: a node and the budget units it holds.
struct NodeTask {
  std::int32_t node = -1;
  std::uint64_t units = 0;
};

class WorkerPool {
 public:
  // What a worker calls for each task, with the pool, to which a task may
  // submit further tasks.
  using Runner = std::function<void(WorkerPool&, NodeTask)>;

  // Queues `first` tasks, then starts `workers` threads (at least 1) that pass
  // every task to `run`: the first thread starts on its task while the owner
  // still creates the others. When the system refuses a thread, the pool
  // carries on with the threads it has (see size() and start_error()).
  WorkerPool(std::size_t workers, Runner run, const std::vector<NodeTask>& first = {});
  ~WorkerPool();  // shuts down
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads started; fewer than asked for when the system refused one, and 0
  // when it refused the first, in which case no task runs. Owner's thread.
  [[nodiscard]] std::size_t size() const { return threads_.size(); }
  // Why the system refused a thread (the last one it refused); empty when it
  // refused none.
  [[nodiscard]] std::error_code start_error() const { return start_error_; }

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
  void work();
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
  std::size_t running_ = 0;
  std::size_t sleeping_ = 0;     // workers waiting on work_ready_
  bool stop_ = false;            // leave once the queue is empty
  bool stop_when_idle_ = false;  // leave once nothing is queued or running
  // What a spinning worker watches without taking the lock.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> leave_{false};
  std::vector<std::thread> threads_;
  std::error_code start_error_;
};

}  // namespace qv::executor
