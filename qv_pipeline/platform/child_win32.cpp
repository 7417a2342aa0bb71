// The Win32 side of the child starter: CreateProcessW with an explicit list
// of the handles the child inherits, so nothing else this process holds open
// (an engine's pipe, say) leaks into it. No shell is involved: command lines
// are quoted for the C runtime's own splitting.

#include "platform/windows.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/child.h"
#include "platform/env.h"

namespace qv::system {
namespace {

HANDLE as_native(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

std::wstring wide(const std::string& text) { return to_wide(text).value_or(L""); }

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && ::_wcsnicmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::wstring> wide_environment_entries() {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  return entries;
}

// The child's environment block: "NAME=value" entries, each ended by a zero,
// the block by another; the given environment, or this process's with the
// changes applied, names compared without regard to case as Windows does.
// Sorted by name without regard to case, as Windows keeps its own blocks.
// Called under the environment lock.
std::wstring environment_block(const ChildStart& start) {
  std::vector<std::wstring> entries;
  if (start.environment != nullptr) {
    for (const auto& [name, value] : *start.environment)
      entries.push_back(wide(name + "=" + value));
  } else {
    entries = wide_environment_entries();
    apply_env_changes(entries, start.env_changes, wide, same_name);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
                   });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  if (entries.empty()) block.push_back(L'\0');
  return block;
}

// The handles prepared for a child, held until the start is over.
using Handles = std::vector<UniqueHandle>;

HANDLE keep(Handles& owned, HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    owned.emplace_back(reinterpret_cast<NativeHandle>(handle));
  return handle;
}

HANDLE inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

HANDLE open_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       0, nullptr);
}

StartError last_start_error() { return StartError{::GetLastError(), last_error_text()}; }

// A file for a stream that could not be opened: the text says so whole.
StartError open_failure(const std::string& what) {
  const DWORD code = ::GetLastError();
  return StartError{code, "cannot open " + what + ": " + error_text(code), true};
}

// The handle a stream names, or why there is none. Handles opened here go to
// `owned`; an inherited stream that this process lacks reads from or writes
// to the null device.
std::expected<HANDLE, StartError> stream_handle(const ChildStream& stream, DWORD std_handle,
                                                Handles& owned) {
  const DWORD access = std_handle == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
  switch (stream.kind) {
    case ChildStream::Kind::kInherit:
      if (HANDLE copy = keep(owned, inheritable_copy(::GetStdHandle(std_handle)))) return copy;
      break;
    case ChildStream::Kind::kNull:
      break;
    case ChildStream::Kind::kHandle:
      return as_native(stream.handle);
    case ChildStream::Kind::kAppendFile: {
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      HANDLE file =
          ::CreateFileW(wide(stream.path).c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (file == INVALID_HANDLE_VALUE)
        return std::unexpected(open_failure("'" + stream.path + "'"));
      return keep(owned, file);
    }
  }
  HANDLE null = open_null(access);
  if (null == INVALID_HANDLE_VALUE) return std::unexpected(open_failure("NUL"));
  return keep(owned, null);
}

// Creates the process with exactly the handles in `inherit` (all inheritable).
std::expected<PROCESS_INFORMATION, StartError> create_process(const ChildStart& start,
                                                              STARTUPINFOEXW& startup,
                                                              std::vector<HANDLE> inherit,
                                                              DWORD flags) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return std::unexpected(last_start_error());
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    StartError error = last_start_error();
    ::DeleteProcThreadAttributeList(attributes);
    return std::unexpected(error);
  }
  startup.lpAttributeList = attributes;
  std::wstring line = wide_command_line(start.argv);
  const std::wstring program = start.program.empty() ? std::wstring() : wide(start.program);
  const std::wstring directory = start.directory.empty() ? std::wstring() : wide(start.directory);
  PROCESS_INFORMATION process{};
  BOOL started = FALSE;
  {
    // A child started while another thread changes a variable would see half of it.
    const platform::EnvironmentLock held = platform::lock_environment();
    std::wstring block = environment_block(start);
    started = ::CreateProcessW(
        program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr, TRUE,
        flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, block.data(),
        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
  }
  StartError error = started ? StartError{} : last_start_error();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return std::unexpected(error);
  return process;
}

}  // namespace

std::expected<StartedChild, StartError> start_child(const ChildStart& start) {
  if (start.argv.empty())
    return std::unexpected(
        StartError{ERROR_INVALID_PARAMETER, error_text(ERROR_INVALID_PARAMETER)});
  Handles owned;
  auto in = stream_handle(start.input, STD_INPUT_HANDLE, owned);
  if (!in) return std::unexpected(in.error());
  auto out = stream_handle(start.output, STD_OUTPUT_HANDLE, owned);
  if (!out) return std::unexpected(out.error());
  // One file for both output streams is opened once and shared.
  auto err = shares_output_file(start) ? std::expected<HANDLE, StartError>(*out)
                                       : stream_handle(start.error, STD_ERROR_HANDLE, owned);
  if (!err) return std::unexpected(err.error());
  HANDLE extra = as_native(start.extra);
  if (start.extra_fd == 0) *in = extra;
  if (start.extra_fd == 1) *out = extra;
  if (start.extra_fd == 2) *err = extra;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = *in;
  startup.StartupInfo.hStdOutput = *out;
  startup.StartupInfo.hStdError = *err;
  std::vector<HANDLE> inherit;
  for (HANDLE handle : {*in, *out, *err, start.extra_fd >= 0 ? extra : nullptr}) {
    if (handle != nullptr && std::find(inherit.begin(), inherit.end(), handle) == inherit.end())
      inherit.push_back(handle);
  }
  // The C runtime's block of inherited descriptors, for one beyond the
  // standard three: a count, one flag byte each (open, pipe), then the
  // handles, packed.
  std::vector<unsigned char> crt_block;
  if (start.extra_fd > 2) {
    std::vector<HANDLE> fds(static_cast<std::size_t>(start.extra_fd) + 1, nullptr);
    fds[0] = *in;
    fds[1] = *out;
    fds[2] = *err;
    fds.back() = extra;
    int count = static_cast<int>(fds.size());
    crt_block.resize(sizeof(int) + fds.size() * (1 + sizeof(HANDLE)));
    std::memcpy(crt_block.data(), &count, sizeof(int));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      crt_block[sizeof(int) + i] = fds[i] != nullptr ? 0x01 | 0x08 : 0;
      HANDLE handle = fds[i] != nullptr ? fds[i] : INVALID_HANDLE_VALUE;
      std::memcpy(crt_block.data() + sizeof(int) + fds.size() + i * sizeof(HANDLE), &handle,
                  sizeof(HANDLE));
    }
    startup.StartupInfo.cbReserved2 = static_cast<WORD>(crt_block.size());
    startup.StartupInfo.lpReserved2 = crt_block.data();
  }

  // A detached child has no console and a process group of its own: it
  // outlives this process and ignores its console's Ctrl+C. It leaves this
  // process's job when the job allows that.
  DWORD flags = start.console_window ? 0 : CREATE_NO_WINDOW;
  if (start.detach) flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto process = start.detach
                     ? create_process(start, startup, inherit, flags | CREATE_BREAKAWAY_FROM_JOB)
                     : create_process(start, startup, inherit, flags);
  if (!process && start.detach) process = create_process(start, startup, inherit, flags);
  if (!process) return std::unexpected(process.error());
  ::CloseHandle(process->hThread);
  return StartedChild{static_cast<int>(process->dwProcessId),
                      reinterpret_cast<NativeHandle>(process->hProcess)};
}

std::optional<ChildExit> collect_child(const StartedChild& child, std::chrono::milliseconds wait) {
  HANDLE process = as_native(child.process);
  if (process == nullptr || process == INVALID_HANDLE_VALUE) {
    ChildExit unknown;
    unknown.note = "not a child of this process";
    return unknown;
  }
  const DWORD wait_ms = wait.count() < 0
                            ? INFINITE
                            : static_cast<DWORD>(std::min<long long>(wait.count(), INFINITE - 1));
  if (::WaitForSingleObject(process, wait_ms) == WAIT_TIMEOUT) return std::nullopt;
  ChildExit exit;
  DWORD code = 0;
  if (::GetExitCodeProcess(process, &code)) {
    exit.how = ChildExit::How::kExited;
    exit.code = static_cast<int>(code);
  } else {
    exit.note = "ended";
  }
  ::CloseHandle(process);
  return exit;
}

void signal_child(const StartedChild& child, bool polite) noexcept {
  // No polite request exists for a program without a window.
  HANDLE process = as_native(child.process);
  if (!polite && process != nullptr && process != INVALID_HANDLE_VALUE)
    ::TerminateProcess(process, 1);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (const std::wstring& entry : wide_environment_entries()) entries.push_back(to_narrow(entry));
  return entries;
}

}  // namespace qv::system
