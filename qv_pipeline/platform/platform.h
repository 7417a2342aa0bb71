#pragma once

// The engine's only door to the operating system. Each function is implemented
// once per side (platform_posix.cpp, platform_win32.cpp), on top of the OS
// helpers the engine shares with the store and the OPC UA program
// (system/system.h); nothing else includes an OS header.
//
// Threads: every function may be called from any thread at any time unless its
// comment says otherwise. The process environment is guarded by one
// process-wide lock inside this layer, taken by every environment read and
// write and by every process start, so a worker that starts a program never
// sees a half-changed environment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace qv::platform {

// The process-wide environment lock. It is recursive: a holder (the step
// environment scope keeps it across a step call) may still read and write
// variables and start processes on the same thread.
using EnvironmentLock = std::unique_lock<std::recursive_mutex>;
[[nodiscard]] EnvironmentLock lock_environment();

// Value of an environment variable; nothing when it is not set (an empty value
// is a value). Any thread.
[[nodiscard]] std::optional<std::string> get_env(const std::string& name);

// Sets (value present, also when empty) or removes (value absent) an
// environment variable. Any thread.
bool set_env(const std::string& name, const std::optional<std::string>& value);

// The same with the value as text (null removes the variable). Allocates
// nothing, so that destructors may put variables back while memory is short.
// Any thread.
bool set_env(const std::string& name, const char* value) noexcept;

// Full path of the running program's own file; nothing when it cannot be told.
// Any thread.
using system::executable_path;

// File name suffix of a step plugin library on this platform (".so", ".dll").
[[nodiscard]] const char* plugin_library_suffix();

// Number of hardware threads, counted once per process; 0 when unknown. Any
// thread.
[[nodiscard]] unsigned hardware_threads();

// An opened shared library; opaque so no OS type leaks into callers.
struct Library {
  void* handle = nullptr;
};

// Opens a shared library, resolving all its symbols now and keeping them
// local to it. The message carries the loader's own reason. Any thread.
[[nodiscard]] std::expected<Library, std::string> open_library(const std::string& path);

// The library of that name when the process has already loaded it (by a
// plugin, say); nothing otherwise. Never loads anything. Any thread.
[[nodiscard]] std::optional<Library> find_loaded_library(const std::string& name);

// Address of an exported symbol, or null when the library has none by that
// name. Any thread.
[[nodiscard]] void* find_symbol(Library library, const char* name);

// Releases a handle from open_library or find_loaded_library. Any thread.
void close_library(Library library);

// Module names of the OpenMP runtimes this platform may have, in the order
// they are tried.
[[nodiscard]] const std::vector<std::string>& openmp_runtime_names();

// Module names of BLAS libraries whose thread count can be set at run time.
[[nodiscard]] const std::vector<std::string>& blas_runtime_names();

// A finished child process: its exit code and what it wrote.
struct ProcessResult {
  int exit_code = -1;      // -1 when it was killed or ended by a signal
  bool timed_out = false;  // killed because it outlived the timeout
  std::string out;
  std::string err;
};

// An environment change for a child: set the name to the value, or remove it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// Runs argv[0] (searched on PATH when it holds no separator) with the given
// arguments and environment changes, feeding it no input and capturing both
// output streams separately. A timeout of zero waits for ever. Any thread.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(
    const std::vector<std::string>& argv, const std::vector<EnvChange>& env_changes,
    std::chrono::milliseconds timeout);

// What run_captured_process saw: `started` is false when the program could not
// be started at all; `success` is true exactly when it exited with status 0.
struct CapturedRun {
  bool started = false;
  bool success = false;
  std::string output;   // standard output and standard error, interleaved
  std::string refused;  // why the program was not started although found; empty otherwise
};

// Starts a program with an argument vector (no shell), with the engine's
// standard input and environment, standard output and standard error going to
// one pipe that is read to its end before the wait. A program name without a
// separator is looked up first beside the running executable, then on PATH;
// Windows adds ".exe" to a name without extension, never looks in the
// current directory, and refuses batch files (.bat, .cmd), which it would
// hand to cmd.exe to parse the arguments again. Waits without a time limit.
// Any thread.
[[nodiscard]] CapturedRun run_captured_process(const std::vector<std::string>& argv);

// One argument quoted for a Windows command line (see system/system.h).
using system::quote_argument;

// Absolute, lexically normalised form of a directory path as the store
// library is to receive it ("." and ".." resolved, repeated separators merged,
// the platform's separator, the short form of an existing path where the
// platform has one). The text is returned unchanged when it cannot be made
// absolute. Any thread.
[[nodiscard]] std::string normalize_directory_path(const std::string& path);

// A number that changes whenever the process loads or unloads a shared
// library, so that a caller may keep what it found among the loaded libraries
// until it changes. A platform that cannot tell returns a new number on every
// call. Any thread.
[[nodiscard]] std::uint64_t loaded_library_generation();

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

// Stop requests: SIGINT and SIGTERM, or Ctrl+C and Ctrl+Break on Windows.
// The first asks the program to stop cleanly: stop_request_flag() turns true
// and every wait_for_stop returns. A second one ends the process at once
// (exit code 128 + the signal number; STATUS_CONTROL_C_EXIT on Windows), as
// soon as no ExitDeferral is alive.
//
// Starts watching, once per process (later calls change nothing): installs
// the handlers and a watcher thread that, `grace` after the first request,
// calls `on_grace_expired` and ends the process with the code it returns (as
// soon as no ExitDeferral is alive); nothing when it returns no code. False
// when the handlers or the watcher could not be set up. Main thread.
bool watch_stop_requests(std::chrono::milliseconds grace, std::optional<int> (*on_grace_expired)());

// Set by the first stop request and never cleared. Any thread; a relaxed load
// is enough for a hot loop.
[[nodiscard]] const std::atomic<bool>& stop_request_flag();

// Waits the time, or less when a stop request comes (or came before).
// Returns whether one did. Any thread.
bool wait_for_stop(std::chrono::milliseconds timeout);

// Flushes the standard streams and ends the process with the code once no
// ExitDeferral is alive; until then the calling thread waits. Any thread
// that holds no ExitDeferral.
[[noreturn]] void end_process(int code);

// While one is alive, ending the process (end_process, a second stop
// request, a grace period that ran out) waits for it to go: work that must
// not be cut in half, such as a store write, finishes first. Keep it short.
// Any thread.
class ExitDeferral {
 public:
  ExitDeferral() noexcept;
  ~ExitDeferral();
  ExitDeferral(const ExitDeferral&) = delete;
  ExitDeferral& operator=(const ExitDeferral&) = delete;
};

}  // namespace qv::platform
