#include "executor/worker_pool.h"

#include <chrono>

#include "executor/fault_injection.h"

namespace qv::executor {
namespace {

// About what a sleep and a wake-up cost together on the machines we run on;
// spinning longer would only take time from other threads.
constexpr auto kSpinTime = std::chrono::microseconds(50);
// Pause instructions between clock reads, and the time after which the
// spinning worker yields its core to any other thread that wants it.
constexpr int kPausesPerCheck = 32;
constexpr auto kPauseOnlyTime = std::chrono::microseconds(10);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::size_t workers, Runner run, const std::vector<NodeTask>& first)
    : run_(std::move(run)), queue_(first.begin(), first.end()), queued_(first.size()) {
  if (workers == 0) workers = 1;
  check_allocation();
  threads_.reserve(workers);  // no allocation between the thread starts below
  // A thread the system refuses (a process limit reached after months of
  // running) is done without: the pool works with the threads it has rather
  // than unwinding past them, which would end the process.
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      if (injected_fault(FaultSite::kThreadStart))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      start_error_ = e.code();
    } catch (const std::bad_alloc&) {  // no memory for the thread's start record
      start_error_ = std::make_error_code(std::errc::not_enough_memory);
    }
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(NodeTask task) {
  check_allocation();
  bool wake = false;
  {
    std::lock_guard lock(lock_);
    queue_.push_back(task);
    queued_.fetch_add(1, std::memory_order_release);
    wake = sleeping_ > 0;
  }
  if (wake) work_ready_.notify_one();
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
    leave_.store(true, std::memory_order_release);
  }
  work_ready_.notify_all();
  join_all();
}

void WorkerPool::finish() {
  {
    std::lock_guard lock(lock_);
    if (threads_.empty()) return;
    stop_when_idle_ = true;
    leaving();  // an idle pool lets its spinning workers go at once
  }
  work_ready_.notify_all();
  join_all();
  std::lock_guard lock(lock_);
  stop_ = true;  // nothing runs any more; a later shutdown has nothing to do
}

void WorkerPool::join_all() {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

bool WorkerPool::leaving() {
  const bool leave = queue_.empty() && (stop_ || (stop_when_idle_ && running_ == 0));
  if (leave) leave_.store(true, std::memory_order_release);
  return leave;
}

void WorkerPool::spin_for_work() const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    for (int i = 0; i < kPausesPerCheck; ++i) {
      if (queued_.load(std::memory_order_acquire) != 0 || leave_.load(std::memory_order_acquire))
        return;
      cpu_relax();
    }
    const Clock::duration spent = Clock::now() - start;
    if (spent > kSpinTime) return;
    if (spent > kPauseOnlyTime) std::this_thread::yield();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(lock_);
  for (;;) {
    if (queue_.empty() && !leaving()) {
      lock.unlock();
      spin_for_work();
      lock.lock();
      while (queue_.empty() && !leaving()) {
        ++sleeping_;
        work_ready_.wait(lock);
        --sleeping_;
      }
    }
    if (leaving()) {
      // The worker that finds the pool idle wakes the sleeping ones to leave.
      if (sleeping_ > 0) work_ready_.notify_all();
      return;
    }
    NodeTask task = queue_.front();
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    ++running_;
    lock.unlock();
    run_(*this, task);
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace qv::executor
