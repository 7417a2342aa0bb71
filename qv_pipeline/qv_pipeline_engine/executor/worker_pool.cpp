#include "executor/worker_pool.h"

namespace qv::executor {

WorkerPool::WorkerPool(std::size_t workers, std::function<void(NodeTask)> run)
    : run_(std::move(run)) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(NodeTask task) {
  {
    std::lock_guard lock(lock_);
    queue_.push_back(task);
  }
  work_ready_.notify_one();
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(lock_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(lock_);
    if (stop_ && threads_.empty()) return;
    stop_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::work() {
  std::unique_lock lock(lock_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stop was set and nothing is left
    NodeTask task = queue_.front();
    queue_.pop_front();
    ++running_;
    lock.unlock();
    run_(task);
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace qv::executor
