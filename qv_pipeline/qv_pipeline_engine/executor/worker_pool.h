#pragma once

// A fixed set of worker threads with a first-in-first-out task queue, started
// and joined once per iteration.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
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
  // Starts `workers` threads (at least 1) that pass every task to `run`.
  WorkerPool(std::size_t workers, std::function<void(NodeTask)> run);
  ~WorkerPool();  // shuts down
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. Any thread.
  void submit(NodeTask task);
  // Returns once no task is queued or running. Any thread but a worker.
  void wait_idle();
  // Lets the workers drain the queue, then joins them. Owner's thread.
  void shutdown();

 private:
  void work();

  std::function<void(NodeTask)> run_;
  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<NodeTask> queue_;
  std::size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv::executor
