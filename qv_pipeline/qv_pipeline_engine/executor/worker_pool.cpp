#include "executor/worker_pool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <span>
#include <thread>
#include <utility>

#include "executor/fault_injection.h"
#include "platform/threads.h"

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

WorkerPool::WorkerPool(std::size_t workers, Runner run, const std::vector<NodeTask>& first,
                       std::vector<platform::ThreadStack>* stacks, std::size_t start_now)
    : run_(std::move(run)),
      queue_(first.begin(), first.end()),
      first_left_(first.size()),
      capacity_(workers == 0 ? 1 : workers),
      stacks_(stacks != nullptr ? stacks : &own_stacks_),
      queued_(first.size()) {
  check_allocation();
  slots_ = std::make_unique<Slot[]>(capacity_);
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i].pool = this;
  if (stacks_->size() < capacity_) stacks_->resize(capacity_);
  threads_.reserve(capacity_);
  // A thread the system refuses (a process limit reached after months of
  // running) is done without: the pool tries the next one, as long as stacks
  // are left, and works with the threads it gets rather than unwinding past
  // them, which would end the process.
  const std::size_t wanted =
      std::min(capacity_, std::max<std::size_t>({1, first.size(), start_now}));
  // While the owner starts threads, they start off its processor (the kernel
  // would often queue them behind it); the last one starts on it, as the
  // owner only waits from then on and its processor is known to be awake,
  // where an idle one may take a while to wake on a virtual machine.
  const int owner = wanted > 1 ? platform::current_processor() : -1;
  std::array<int, kMaxAvoided> others{};
  std::size_t other_count = 0;
  for (int p = 0; owner >= 0 && p < static_cast<int>(platform::hardware_threads()) &&
                  other_count < others.size();
       ++p) {
    if (p != owner) others[other_count++] = p;
  }
  for (std::size_t started = 0; started < wanted;) {
    std::size_t stack = 0;
    {
      std::lock_guard lock(lock_);
      if (claimed_ == capacity_) break;  // tried them all, or the first tasks started the rest
      stack = claimed_++;
      ++starting_;
    }
    std::span<const int> avoid;
    if (owner >= 0 && started + 1 < wanted)
      avoid = std::span<const int>(&owner, 1);
    else if (owner >= 0)
      avoid = std::span<const int>(others.data(), other_count);
    if (start_worker(stack, avoid)) ++started;
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

std::optional<std::size_t> WorkerPool::claim_start() {
  if (refused_ || claimed_ == capacity_ || queue_.size() <= looking_ + starting_)
    return std::nullopt;
  ++starting_;
  return claimed_++;
}

bool WorkerPool::start_worker(std::size_t stack, std::span<const int> also_avoid) {
  // Off the processors where the threads busy with a task were last seen.
  std::array<int, kMaxAvoided> avoid{};
  std::size_t avoided = 0;
  for (const int processor : also_avoid) {
    if (avoided < avoid.size()) avoid[avoided++] = processor;
  }
  for (std::size_t i = 0; i < capacity_ && avoided < avoid.size(); ++i) {
    const int processor = slots_[i].processor.load(std::memory_order_relaxed);
    if (i != stack && processor >= 0) avoid[avoided++] = processor;
  }
  std::expected<platform::ThreadHandle, std::error_code> thread =
      std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  if (!injected_fault(FaultSite::kThreadStart))
    thread = platform::start_thread((*stacks_)[stack],
                                    [](void* slot) {
                                      Slot& self = *static_cast<Slot*>(slot);
                                      self.pool->work(self);
                                    },
                                    &slots_[stack], std::span<const int>(avoid.data(), avoided));
  std::lock_guard lock(lock_);
  --starting_;
  if (!thread) {
    start_error_ = thread.error();
    refused_ = true;
    return false;
  }
  threads_.push_back(*thread);  // reserved: does not allocate
  started_.fetch_add(1, std::memory_order_release);
  return true;
}

std::error_code WorkerPool::start_error() {
  std::lock_guard lock(lock_);
  return start_error_;
}

void WorkerPool::submit(NodeTask task) {
  check_allocation();
  bool wake = false;
  std::optional<std::size_t> start;
  {
    std::lock_guard lock(lock_);
    queue_.push_back(task);
    queued_.fetch_add(1, std::memory_order_release);
    wake = sleeping_ > 0;
    start = claim_start();
  }
  if (wake) work_ready_.notify_one();
  // Off the caller's processor too: it goes on working, and a busy thread's
  // record dates from when it took its task (the kernel may have moved it
  // since); a thread started behind a busy one waits there for its slice.
  if (start) {
    const int caller = platform::current_processor();
    start_worker(*start, caller >= 0 ? std::span<const int>(&caller, 1) : std::span<const int>());
  }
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

// A worker may start a thread while the owner joins the others, so the list
// is read under the lock, one thread at a time, until every thread that
// started has been joined.
void WorkerPool::join_all() {
  for (std::size_t joined = 0;;) {
    platform::ThreadHandle next;
    {
      std::lock_guard lock(lock_);
      if (joined == threads_.size() && starting_ == 0) {
        threads_.clear();
        return;
      }
      if (joined < threads_.size()) next = threads_[joined];
    }
    if (next.value == 0) {  // a start is under way: look again once it is done
      std::this_thread::yield();
      continue;
    }
    platform::join_thread(next);
    ++joined;
  }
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

void WorkerPool::work(Slot& slot) {
  bool first = true;
  std::unique_lock lock(lock_);
  for (;;) {
    if (queue_.empty() && !leaving()) {
      slot.processor.store(-1, std::memory_order_relaxed);  // not busy: no need to avoid
      ++looking_;
      lock.unlock();
      spin_for_work();
      lock.lock();
      while (queue_.empty() && !leaving()) {
        ++sleeping_;
        work_ready_.wait(lock);
        --sleeping_;
      }
      --looking_;
    }
    if (leaving()) {
      // The worker that finds the pool idle wakes the sleeping ones to leave.
      if (sleeping_ > 0) work_ready_.notify_all();
      return;
    }
    NodeTask task = queue_.front();
    // Submitted tasks queue behind the constructor's.
    const bool submitted = first_left_ == 0;
    if (!submitted) --first_left_;
    const bool cold = std::exchange(first, false) && submitted;
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    ++running_;
    lock.unlock();
    slot.processor.store(platform::current_processor(), std::memory_order_relaxed);
    run_(*this, task, cold);
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace qv::executor
