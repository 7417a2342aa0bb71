#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/platform_sides.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace qv::platform {
namespace {

// The descriptor a holder keeps.
int fd(const system::UniqueHandle& holder) { return static_cast<int>(holder.get()); }

void read_available(int fd, std::string& into, bool& open) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0)
    into.append(buffer, static_cast<std::size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    open = false;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// A bare program name is looked for beside the engine first, so a helper
// program installed with it wins over whatever PATH holds.
std::string program_beside_executable(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::optional<std::string> self = executable_path();
  if (!self) return {};
  std::string candidate = std::filesystem::path(*self).parent_path().string() + "/" + name;
  return is_executable_file(candidate) ? candidate : std::string();
}

// The stop waiters' pipe: a handler writes one byte and nobody reads it, so
// the read end stays readable for every later wait.
int stop_pipe_read = -1;
int stop_pipe_write = -1;

void on_stop_signal(int signal_number) {
  const int saved_errno = errno;  // a handler must leave errno as it found it
  note_stop_request(128 + signal_number);
  errno = saved_errno;
}

}  // namespace

bool side::install_stop_handlers() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  stop_pipe_read = fds[0];
  stop_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  // Interrupted calls go on by themselves; the waits look at the pipe.
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

void side::wake_stop_waiters() noexcept {
  if (stop_pipe_write < 0) return;
  const char byte = 1;
  ssize_t ignored = ::write(stop_pipe_write, &byte, 1);  // a full pipe is awake already
  (void)ignored;
}

void side::wait_for_stop_event(std::chrono::milliseconds timeout) {
  if (stop_pipe_read < 0) {
    if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return;
  }
  pollfd fd{stop_pipe_read, POLLIN, 0};
  const int wait_ms =
      timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  // An interrupted wait returns early; callers read their clock and wait again.
  ::poll(&fd, 1, wait_ms);
}

void side::write_error_text(const char* text) noexcept {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> get_env(const std::string& name) {
  EnvironmentLock lock = lock_environment();
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_env(const std::string& name, const char* value) noexcept {
  EnvironmentLock lock = lock_environment();
  if (value != nullptr) return ::setenv(name.c_str(), value, 1) == 0;
  return ::unsetenv(name.c_str()) == 0;
}

const char* plugin_library_suffix() { return ".so"; }

// RTLD_LOCAL: plugins may bundle different copies of one helper library;
// global binding would let the first one's symbols serve both.
std::expected<Library, std::string> open_library(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(reason != nullptr ? std::string(reason) : std::string("unknown error"));
  }
  return Library{handle};
}

// The loader's list of loaded objects is searched in memory first: asking
// dlopen with RTLD_NOLOAD for a name that is not loaded costs a search of the
// library path on disk, which per iteration would dominate a short run.
std::optional<Library> find_loaded_library(const std::string& name) {
  struct Search {
    const std::string* name;
    std::string path;
  } search{&name, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
        std::string_view path(info->dlpi_name);
        std::string_view base = path.substr(path.rfind('/') + 1);
        if (base != *s->name) return 0;
        s->path = path;
        return 1;
      },
      &search);
  if (search.path.empty()) return std::nullopt;
  void* handle = ::dlopen(search.path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return std::nullopt;
  return Library{handle};
}

void* find_symbol(Library library, const char* name) {
  if (library.handle == nullptr) return nullptr;
  return ::dlsym(library.handle, name);
}

void close_library(Library library) {
  if (library.handle != nullptr) ::dlclose(library.handle);
}

const std::vector<std::string>& openmp_runtime_names() {
  static const std::vector<std::string> names = {"libgomp.so.1", "libomp.so.5", "libomp.so",
                                                 "libiomp5.so"};
  return names;
}

const std::vector<std::string>& blas_runtime_names() {
  static const std::vector<std::string> names = {
      "libopenblas.so.0", "libopenblas.so", "libblas.so.3",    "libmkl_rt.so.2",
      "libmkl_rt.so",     "libblis.so.4",   "libblis-mt.so.4", "libblis.so.3"};
  return names;
}

bool side::make_pipe(system::UniqueHandle& read_end, system::UniqueHandle& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void side::read_pipes(OpenPipe& out, OpenPipe& err, std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out.open ? fd(out.pipe) : -1, POLLIN, 0},
                   {err.open ? fd(err.pipe) : -1, POLLIN, 0}};
  const int ready = ::poll(
      fds, 2, wait.count() < 0 ? -1 : static_cast<int>(std::min<long long>(wait.count(), INT_MAX)));
  if (ready < 0 && errno != EINTR) out.open = err.open = false;
  if (ready <= 0) return;
  if (fds[0].revents != 0) read_available(fd(out.pipe), out.text, out.open);
  if (fds[1].revents != 0) read_available(fd(err.pipe), err.text, err.open);
}

void side::read_to_end(const system::UniqueHandle& pipe, std::string& into) {
  char chunk[512];
  for (;;) {
    ssize_t n = ::read(fd(pipe), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> side::captured_program(const std::string& name, std::string&) {
  return program_beside_executable(name);
}

// A killed child reports the signal that ended it.
bool side::killed_child_reports_exit_code() { return false; }

std::string normalize_directory_path(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) return path;
    absolute = cwd.string() + "/" + path;
  }
  std::string normalized = std::filesystem::path(absolute).lexically_normal().string();
  while (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
  return normalized;
}

// The loader counts every load and unload; their sum changes with either. One
// entry of the list carries the counts, so the walk stops at the first.
// A C library without the counts gets a new number on every call, the top
// bit keeping it apart from any count.
std::uint64_t loaded_library_generation() {
  std::optional<std::uint64_t> generation;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* data) {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs))
          *static_cast<std::optional<std::uint64_t>*>(data) = info->dlpi_adds + info->dlpi_subs;
        return 1;
      },
      &generation);
  static std::atomic<std::uint64_t> uncounted{0};
  return generation ? *generation : (std::uint64_t{1} << 63) | uncounted.fetch_add(1);
}

namespace {

struct ThreadStart {
  void (*run)(void*);
  void* argument;
  bool restore = false;  // the thread started on fewer processors than `allowed`
  cpu_set_t allowed;
};

void* thread_entry(void* start_record) {
  const ThreadStart start = *static_cast<ThreadStart*>(start_record);
  delete static_cast<ThreadStart*>(start_record);
  // Where it started was the point; from here on the kernel may move it.
  if (start.restore)
    ::pthread_setaffinity_np(::pthread_self(), sizeof start.allowed, &start.allowed);
  start.run(start.argument);
  return nullptr;
}

// Lets the new thread start only off the processors to avoid, when the
// creator may use others; true when it did.
bool start_off(pthread_attr_t& attributes, ThreadStart& start, std::span<const int> avoid) {
  if (avoid.empty()) return false;
  if (::pthread_getaffinity_np(::pthread_self(), sizeof start.allowed, &start.allowed) != 0)
    return false;
  cpu_set_t first = start.allowed;
  for (const int processor : avoid) {
    if (processor >= 0 && processor < CPU_SETSIZE) CPU_CLR(processor, &first);
  }
  if (CPU_COUNT(&first) == 0) return false;
  return ::pthread_attr_setaffinity_np(&attributes, sizeof first, &first) == 0;
}

std::error_code errno_code(int code) { return std::error_code(code, std::system_category()); }

std::size_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// The size the thread library gives a thread by default (it follows the
// stack limit of the process).
std::size_t default_stack_size() {
  pthread_attr_t attributes;
  std::size_t size = 0;
  if (::pthread_attr_init(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
  }
  return std::max<std::size_t>(size, 2 * 1024 * 1024);
}

std::error_code reserve_stack(ThreadStack& stack) {
  const std::size_t page = page_size();
  const std::size_t size = (default_stack_size() + page - 1) / page * page + page;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return errno_code(errno);
  if (::mprotect(memory, page, PROT_NONE) != 0) {
    const int code = errno;
    ::munmap(memory, size);
    return errno_code(code);
  }
  stack.memory = memory;
  stack.size = size;
  return {};
}

}  // namespace

void side::release_stack(void* memory, std::size_t size) noexcept { ::munmap(memory, size); }

int current_processor() { return ::sched_getcpu(); }

std::expected<ThreadHandle, std::error_code> start_thread(ThreadStack& stack, void (*run)(void*),
                                                          void* argument,
                                                          std::span<const int> avoid) {
  if (stack.memory == nullptr) {
    if (const std::error_code refused = reserve_stack(stack)) return std::unexpected(refused);
  }
  auto* start = new (std::nothrow) ThreadStart{run, argument, false, {}};
  if (start == nullptr) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  const std::size_t guard = page_size();
  pthread_attr_t attributes;
  int code = ::pthread_attr_init(&attributes);
  if (code == 0) {
    code = ::pthread_attr_setstack(&attributes, static_cast<char*>(stack.memory) + guard,
                                   stack.size - guard);
    start->restore = code == 0 && start_off(attributes, *start, avoid);
    pthread_t thread{};
    if (code == 0) code = ::pthread_create(&thread, &attributes, thread_entry, start);
    ::pthread_attr_destroy(&attributes);
    if (code == 0) return ThreadHandle{static_cast<std::uintptr_t>(thread)};
  }
  delete start;
  return std::unexpected(errno_code(code));
}

void join_thread(ThreadHandle thread) noexcept {
  ::pthread_join(static_cast<pthread_t>(thread.value), nullptr);
}

}  // namespace qv::platform
