#pragma once

// A lock for the executor's short critical sections (an input slot, the ready
// queue). Taking and releasing it costs one atomic exchange and one store,
// against a mutex's two read-modify-writes and its check for sleepers; a
// waiter spins briefly, then yields its time slice so that a holder that was
// preempted can finish.

#include <atomic>
#include <thread>

namespace qv::executor {

class SpinLock {
 public:
  void lock() noexcept {
    for (int attempt = 0; locked_.exchange(true, std::memory_order_acquire); ++attempt) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++attempt > kSpinsBeforeYield) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 64;
  std::atomic<bool> locked_{false};
};

}  // namespace qv::executor
