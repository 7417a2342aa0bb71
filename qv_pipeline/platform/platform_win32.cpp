// The Windows side of the platform layer. Narrow (ANSI code page) calls where
// the engine's texts are narrow; wide calls only for the path work that needs
// them, converted through the same code page.

#include "platform/windows.h"

#include <process.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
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

using system::error_text;

HANDLE native(const system::UniqueHandle& holder) { return reinterpret_cast<HANDLE>(holder.get()); }

std::wstring to_wide(const std::string& text) { return system::to_wide(text).value_or(L""); }

// Calls a Win32 function that fills a wide buffer and answers with the length
// it needs when the buffer is too small; nothing when it fails.
template <typename Call>
std::optional<std::wstring> grow_and_call(Call call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD n = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);
  }
  return std::nullopt;
}

// Reads what the pipe holds without waiting; false when it held nothing.
// `open` turns false once every write end is closed.
bool read_available(HANDLE pipe, std::string& into, bool& open) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    open = false;
    return false;
  }
  if (available == 0) return false;
  char chunk[4096];
  DWORD n = 0;
  const DWORD wanted = std::min<DWORD>(available, sizeof chunk);
  if (!::ReadFile(pipe, chunk, wanted, &n, nullptr) || n == 0) {
    open = false;
    return false;
  }
  into.append(chunk, n);
  return true;
}

bool has_directory_part(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

// The extension of the path's file name, lower-cased, with its dot; empty
// when there is none. Windows drops trailing dots and spaces from a file
// name, so "x.bat." and "x.bat " name x.bat and count as ".bat".
std::string extension_of(std::string_view path) {
  while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
  const std::size_t name_start = path.find_last_of("\\/:");
  const std::string_view name =
      name_start == std::string_view::npos ? path : path.substr(name_start + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// CreateProcess starts a batch file through cmd.exe, which parses the whole
// command line again by its own rules: the quoting that keeps an argument
// whole for a program does not keep it whole there.
std::string batch_file_refusal(std::string_view path) {
  const std::string extension = extension_of(path);
  if (extension != ".bat" && extension != ".cmd") return {};
  return "'" + std::string(path) +
         "' is a batch file, which Windows would run through cmd.exe; name the program itself";
}

bool is_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file CreateProcess is to start for a program name: a name with a
// directory part as it is; a bare name beside the engine, then in the
// absolute PATH directories in order. The current directory is never
// searched: whoever can write there could otherwise plant a program. A name
// without extension gets ".exe", as the system's own search adds it.
std::optional<std::string> find_program(const std::string& name) {
  const std::string file = extension_of(name).empty() ? name + ".exe" : name;
  if (has_directory_part(name)) {
    if (is_file(file)) return file;
    return std::nullopt;
  }
  std::vector<std::string> directories;
  if (std::optional<std::string> self = executable_path())
    directories.push_back(std::filesystem::path(*self).parent_path().string());
  const std::string path_list = get_env("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(';', start);
    if (end == std::string::npos) end = path_list.size();
    std::string entry = path_list.substr(start, end - start);
    std::erase(entry, '"');
    if (!entry.empty() && std::filesystem::path(entry).is_absolute())
      directories.push_back(std::move(entry));
    start = end + 1;
  }
  for (const std::string& directory : directories) {
    std::string candidate = directory;
    if (candidate.back() != '\\' && candidate.back() != '/') candidate += '\\';
    candidate += file;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Set once when the handlers are installed; signalled by the first stop
// request and never reset.
HANDLE stop_event = nullptr;

// Runs on a thread the system starts for each console event.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  constexpr DWORD kControlCExit = 0xC000013A;  // how Windows reports a process ended by Ctrl+C
  note_stop_request(static_cast<int>(kControlCExit));
  return TRUE;
}

}  // namespace

bool side::install_stop_handlers() {
  stop_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stop_event == nullptr) return false;
  return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

void side::wake_stop_waiters() noexcept {
  if (stop_event != nullptr) ::SetEvent(stop_event);
}

void side::wait_for_stop_event(std::chrono::milliseconds timeout) {
  const DWORD wait_ms =
      timeout.count() < 0 ? INFINITE
                          : static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
  if (stop_event == nullptr) {
    ::Sleep(wait_ms);
    return;
  }
  ::WaitForSingleObject(stop_event, wait_ms);
}

void side::write_error_text(const char* text) noexcept {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(error, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

std::optional<std::string> get_env(const std::string& name) {
  EnvironmentLock lock = lock_environment();
  std::string buffer(256, '\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n =
        ::GetEnvironmentVariableA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      // Zero is also the length of a variable set to the empty text.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);  // n counts the terminating zero
  }
}

bool set_env(const std::string& name, const char* value) noexcept {
  EnvironmentLock lock = lock_environment();
  // Steps read variables through the C runtime, which keeps its own copy;
  // keep it in step. It cannot hold an empty value, so an empty value removes
  // its copy while the process environment keeps the empty variable.
  ::_putenv_s(name.c_str(), value != nullptr ? value : "");
  return ::SetEnvironmentVariableA(name.c_str(), value) != 0;
}

const char* plugin_library_suffix() { return ".dll"; }

std::expected<Library, std::string> open_library(const std::string& path) {
  // No message box for a library that cannot be loaded: the engine reports it.
  DWORD previous_mode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE module = ::LoadLibraryA(path.c_str());
  DWORD error = ::GetLastError();
  ::SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) return std::unexpected(path + ": " + error_text(error));
  return Library{reinterpret_cast<void*>(module)};
}

// GetModuleHandleEx takes a reference, so close_library may release it like
// any other handle.
std::optional<Library> find_loaded_library(const std::string& name) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(0, name.c_str(), &module) || module == nullptr) return std::nullopt;
  return Library{reinterpret_cast<void*>(module)};
}

void* find_symbol(Library library, const char* name) {
  if (library.handle == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

void close_library(Library library) {
  if (library.handle != nullptr) ::FreeLibrary(static_cast<HMODULE>(library.handle));
}

const std::vector<std::string>& openmp_runtime_names() {
  static const std::vector<std::string> names = {"vcomp140.dll", "vcomp120.dll",   "vcomp110.dll",
                                                 "vcomp100.dll", "libiomp5md.dll", "libiomp5.dll",
                                                 "libomp.dll",   "libgomp-1.dll"};
  return names;
}

const std::vector<std::string>& blas_runtime_names() {
  static const std::vector<std::string> names = {"libopenblas.dll", "openblas.dll",  "mkl_rt.2.dll",
                                                 "mkl_rt.dll",      "libblis.4.dll", "libblis.dll"};
  return names;
}

// An anonymous pipe whose handles are inheritable, with the inherit flag
// cleared again on the end the engine keeps.
bool side::make_pipe(system::UniqueHandle& read_end, system::UniqueHandle& write_end) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_handle = nullptr, write_handle = nullptr;
  if (!::CreatePipe(&read_handle, &write_handle, &attributes, 0)) return false;
  read_end.reset(reinterpret_cast<system::NativeHandle>(read_handle));
  write_end.reset(reinterpret_cast<system::NativeHandle>(write_handle));
  if (!::SetHandleInformation(read_handle, HANDLE_FLAG_INHERIT, 0)) {
    read_end.reset();
    write_end.reset();
    return false;
  }
  return true;
}

// Peeking first keeps every read from blocking, so a kill ends the run at
// once even where something else still holds a write end (a grandchild, or
// the console host Wine starts for the child).
void side::read_pipes(OpenPipe& out, OpenPipe& err, std::chrono::milliseconds) {
  const bool read_out = out.open && read_available(native(out.pipe), out.text, out.open);
  const bool read_err = err.open && read_available(native(err.pipe), err.text, err.open);
  if (!read_out && !read_err) ::Sleep(2);
}

void side::read_to_end(const system::UniqueHandle& pipe, std::string& into) {
  char chunk[512];
  DWORD n = 0;
  while (::ReadFile(native(pipe), chunk, sizeof chunk, &n, nullptr) && n > 0) into.append(chunk, n);
}

// The file found here, so that the system searches nothing itself.
std::optional<std::string> side::captured_program(const std::string& name, std::string& refused) {
  refused = batch_file_refusal(name);
  if (!refused.empty()) return std::nullopt;
  std::optional<std::string> program = find_program(name);
  if (!program) return std::nullopt;
  refused = batch_file_refusal(*program);
  if (!refused.empty()) return std::nullopt;
  return program;
}

// TerminateProcess gives the child the exit code it names.
bool side::killed_child_reports_exit_code() { return true; }

std::string normalize_directory_path(const std::string& path) {
  std::wstring wide = to_wide(path);
  if (wide.empty()) return path;
  std::wstring absolute = grow_and_call([&](wchar_t* buffer, DWORD size) {
                            return ::GetFullPathNameW(wide.c_str(), size, buffer, nullptr);
                          }).value_or(wide);
  std::filesystem::path lexical = std::filesystem::path(absolute).lexically_normal();
  lexical.make_preferred();
  std::wstring normalized = lexical.wstring();
  // "C:\dir\" and "C:\dir" name one directory; a root keeps its separator.
  while (normalized.size() > 1 && normalized.back() == L'\\' &&
         std::filesystem::path(normalized) != std::filesystem::path(normalized).root_path())
    normalized.pop_back();
  if (!normalized.empty()) {
    if (auto short_form = grow_and_call([&](wchar_t* buffer, DWORD size) {
          return ::GetShortPathNameW(normalized.c_str(), buffer, size);
        }))
      normalized = *short_form;
  }
  std::string narrow = system::to_narrow(normalized);
  return narrow.empty() ? path : narrow;
}

// Windows keeps no load counter that can be read cheaply, so every call
// answers with a new number and callers look again each time.
std::uint64_t loaded_library_generation() {
  static std::atomic<std::uint64_t> calls{0};
  return calls.fetch_add(1);
}

namespace {

struct ThreadStart {
  void (*run)(void*);
  void* argument;
};

unsigned __stdcall thread_entry(void* start_record) {
  const ThreadStart start = *static_cast<ThreadStart*>(start_record);
  delete static_cast<ThreadStart*>(start_record);
  start.run(start.argument);
  return 0;
}

}  // namespace

// The threads run on stacks the system reserves for them: a ThreadStack
// stays unused.
void side::release_stack(void*, std::size_t) noexcept {}

int current_processor() { return static_cast<int>(::GetCurrentProcessorNumber()); }

// Windows places a new thread on an idle processor when there is one.
std::expected<ThreadHandle, std::error_code> start_thread(ThreadStack&, void (*run)(void*),
                                                          void* argument, std::span<const int>) {
  auto* start = new (std::nothrow) ThreadStart{run, argument};
  if (start == nullptr) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  // The C runtime's own start, so that its per-thread data is set up and freed.
  const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, thread_entry, start, 0, nullptr);
  if (thread == 0) {
    const int code = errno;
    delete start;
    return std::unexpected(std::error_code(code, std::generic_category()));
  }
  return ThreadHandle{thread};
}

void join_thread(ThreadHandle thread) noexcept {
  const HANDLE handle = reinterpret_cast<HANDLE>(thread.value);
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
}

}  // namespace qv::platform
