// The parts of the platform layer that need no operating-system call, shared
// by both sides.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/platform_sides.h"
#include "platform/stop.h"
#include "platform/threads.h"

namespace qv::platform {
namespace {

std::recursive_mutex& environment_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Everything below is touched by signal handlers: lock-free atomics only.
std::atomic<bool> stop_flag{false};
std::atomic<int> stop_requests{0};

// ExitDeferral objects alive in the low bits, and a bit for an exit asked
// for while some were alive; the last one to go then ends the process.
constexpr std::uint32_t kExitAskedFor = 1u << 31;
constexpr std::uint32_t kDeferralMask = kExitAskedFor - 1;
std::atomic<std::uint32_t> exit_state{0};
constexpr int kNoExitCode = INT_MIN;
std::atomic<int> exit_code{kNoExitCode};  // the first code asked for wins

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<std::uint32_t>::is_always_lock_free);

[[noreturn]] void end_now(bool flush) noexcept {
  // Flushing takes the streams' locks, which a signal handler must not.
  if (flush) std::fflush(nullptr);
  std::_Exit(exit_code.load());
}

[[noreturn]] void wait_for_the_end() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Ends the process at once when no deferral is alive; otherwise leaves it to
// the last one. Returns in that case only.
void ask_for_exit(int code, bool flush) noexcept {
  int none = kNoExitCode;
  exit_code.compare_exchange_strong(none, code);
  const std::uint32_t before = exit_state.fetch_or(kExitAskedFor);
  if ((before & kDeferralMask) == 0) end_now(flush);
}

void leave_deferral() noexcept {
  const std::uint32_t before = exit_state.fetch_sub(1);
  if ((before & kExitAskedFor) != 0 && (before & kDeferralMask) == 1) end_now(true);
}

}  // namespace

void note_stop_request(int immediate_exit_code) noexcept {
  if (stop_requests.fetch_add(1) == 0) {
    stop_flag.store(true);
    side::wake_stop_waiters();
    return;
  }
  side::write_error_text("second stop request: ending now\n");
  ask_for_exit(immediate_exit_code, false);
}

bool watch_stop_requests(std::chrono::milliseconds grace,
                         std::optional<int> (*on_grace_expired)()) {
  static std::once_flag once;
  static bool watching = false;
  std::call_once(once, [&] {
    if (!side::install_stop_handlers()) return;
    try {
      std::thread([grace, on_grace_expired] {
        while (!stop_flag.load()) side::wait_for_stop_event(std::chrono::milliseconds(-1));
        std::this_thread::sleep_for(grace);
        std::optional<int> code = on_grace_expired != nullptr ? on_grace_expired() : 1;
        if (code) end_process(*code);
      }).detach();
      watching = true;
    } catch (const std::system_error&) {
      // No watcher: a stop still stops, only without the bound on its wait.
    }
  });
  return watching;
}

const std::atomic<bool>& stop_request_flag() { return stop_flag; }

bool wait_for_stop(std::chrono::milliseconds timeout) {
  if (stop_flag.load()) return true;
  side::wait_for_stop_event(timeout.count() < 0 ? std::chrono::milliseconds(0) : timeout);
  return stop_flag.load();
}

void end_process(int code) {
  ask_for_exit(code, true);
  wait_for_the_end();
}

ExitDeferral::ExitDeferral() noexcept {
  const std::uint32_t before = exit_state.fetch_add(1);
  if ((before & kExitAskedFor) == 0) return;
  // The process is ending: what this deferral would guard must not start.
  leave_deferral();
  wait_for_the_end();
}

ExitDeferral::~ExitDeferral() { leave_deferral(); }

EnvironmentLock lock_environment() { return EnvironmentLock(environment_mutex()); }

bool set_env(const std::string& name, const std::optional<std::string>& value) {
  return set_env(name, value ? value->c_str() : nullptr);
}

ThreadStack::~ThreadStack() {
  if (memory != nullptr) side::release_stack(memory, size);
}

ThreadStack::ThreadStack(ThreadStack&& other) noexcept
    : memory(std::exchange(other.memory, nullptr)), size(std::exchange(other.size, 0)) {}

ThreadStack& ThreadStack::operator=(ThreadStack&& other) noexcept {
  if (this != &other) {
    if (memory != nullptr) side::release_stack(memory, size);
    memory = std::exchange(other.memory, nullptr);
    size = std::exchange(other.size, 0);
  }
  return *this;
}

// Counted once: the count takes several system calls on Linux (it reads a
// file under /sys), and every iteration asks for it.
unsigned hardware_threads() {
  static const unsigned count = std::thread::hardware_concurrency();
  return count;
}

}  // namespace qv::platform
