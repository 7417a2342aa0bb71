#pragma once

// Threads with stacks kept between starts, and what the executor asks about
// processors. A ThreadStack belongs to its owner and serves one thread at a
// time; a started thread is joined by another thread exactly once.
// Implemented in platform_posix.cpp, platform_win32.cpp and platform_common.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace qv::platform {

// Number of hardware threads, counted once per process; 0 when unknown. Any
// thread.
[[nodiscard]] unsigned hardware_threads();

// Threads that keep their stacks from one start to the next. The executor
// starts and joins its workers every iteration; a thread on a stack of the
// system's thread library hands the stack's used pages back when it ends, and
// on a virtual machine that hand-back (a flush of every core's address
// cache) and the page faults of the next thread cost more than an iteration
// of short steps. A ThreadStack is reserved on its first start, at the
// system's default thread stack size with a guard page below it, and serves
// one thread at a time; the Windows side starts ordinary threads and never
// reserves one.
class ThreadStack {
 public:
  ThreadStack() = default;
  ~ThreadStack();
  ThreadStack(ThreadStack&& other) noexcept;
  ThreadStack& operator=(ThreadStack&& other) noexcept;
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

  void* memory = nullptr;  // the reservation, guard page included
  std::size_t size = 0;
};

struct ThreadHandle {
  std::uintptr_t value = 0;
};

// Starts `run(argument)` on a new thread that uses `stack`, which must stay
// in place until the thread is joined. The thread starts on none of the
// processors in `avoid` (those of busy threads it is to work beside) when
// the process may use another; once it runs, it may go anywhere the process
// may. Left to itself, Linux starts a thread on the processor it deems least
// loaded, which is often that of a thread that has only just started, and
// the new thread then waits behind it for milliseconds. The system's reason
// when it refuses the thread or the stack. Any thread.
[[nodiscard]] std::expected<ThreadHandle, std::error_code> start_thread(
    ThreadStack& stack, void (*run)(void*), void* argument, std::span<const int> avoid = {});

// The processor the calling thread runs on now (it may move at any time);
// -1 when the system cannot tell. Any thread.
[[nodiscard]] int current_processor();

// Waits for the thread to end and lets its handle go. Any other thread.
void join_thread(ThreadHandle thread) noexcept;

}  // namespace qv::platform
