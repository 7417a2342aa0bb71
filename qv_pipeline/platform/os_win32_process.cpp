// The Win32 side of the front end's OS layer: starting, watching and ending
// processes. No shell is involved: command lines are quoted for the C
// runtime's own splitting.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/env.h"
#include "platform/os.h"
#include "platform/os_win32_internal.h"

namespace qv::opcua::os {
namespace {

using namespace win32;

// "NAME=value" entries, each ended by a zero, the block by another; sorted by
// name without regard to case, as Windows keeps its own blocks.
std::wstring environment_block(const Environment& environment) {
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : environment) entries.push_back(wide(name + "=" + value));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Owns the handles prepared for a child until the start is over.
struct Handles {
  std::vector<HANDLE> list;
  ~Handles() {
    for (HANDLE handle : list) ::CloseHandle(handle);
  }
  HANDLE add(HANDLE handle) {
    list.push_back(handle);
    return handle;
  }
};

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

// Starts the command with exactly the handles in `inherit` (all inheritable),
// so nothing else this process holds open (an engine's pipe, say) leaks in.
// `crt_fds` passes descriptors beyond the standard three to the child's C runtime.
std::expected<PROCESS_INFORMATION, std::string> start_process(
    const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err,
    const std::vector<HANDLE>& inherit, DWORD flags, const std::vector<HANDLE>& crt_fds = {},
    const Environment* environment = nullptr) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return std::unexpected("cannot start '" + argv[0] + "': " + last_error());
  }
  std::vector<HANDLE> handles = inherit;
  bool listed =
      ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  handles.size() * sizeof(HANDLE), nullptr, nullptr);
  if (!listed) {
    std::string reason = last_error();
    ::DeleteProcThreadAttributeList(attributes);
    return std::unexpected("cannot start '" + argv[0] + "': " + reason);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  // The C runtime's block of inherited descriptors: a count, one flag byte
  // each (open, pipe), then the handles, packed.
  std::vector<unsigned char> crt_block;
  if (!crt_fds.empty()) {
    int count = static_cast<int>(crt_fds.size());
    crt_block.resize(sizeof(int) + crt_fds.size() * (1 + sizeof(HANDLE)));
    std::memcpy(crt_block.data(), &count, sizeof(int));
    for (std::size_t i = 0; i < crt_fds.size(); ++i) {
      crt_block[sizeof(int) + i] = crt_fds[i] != nullptr ? 0x01 | 0x08 : 0;
      HANDLE handle = crt_fds[i] != nullptr ? crt_fds[i] : INVALID_HANDLE_VALUE;
      std::memcpy(crt_block.data() + sizeof(int) + crt_fds.size() + i * sizeof(HANDLE), &handle,
                  sizeof(HANDLE));
    }
    startup.StartupInfo.cbReserved2 = static_cast<WORD>(crt_block.size());
    startup.StartupInfo.lpReserved2 = crt_block.data();
  }
  std::wstring line = system::wide_command_line(argv);
  std::wstring block;
  if (environment != nullptr) {
    block = environment_block(*environment);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  PROCESS_INFORMATION process{};
  // A child started while another thread changes a variable would see half of it.
  const platform::EnvironmentLock held = platform::lock_environment();
  BOOL started = ::CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
      environment != nullptr ? block.data() : nullptr, nullptr, &startup.StartupInfo, &process);
  std::string reason = started ? std::string() : last_error();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return std::unexpected("cannot start '" + argv[0] + "': " + reason);
  return process;
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& log_path,
                                                const Environment* environment) {
  Handles handles;
  HANDLE in = handles.add(open_null(GENERIC_READ));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE log =
      ::CreateFileW(wide(log_path).c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (log == INVALID_HANDLE_VALUE) {
    return std::unexpected("cannot open '" + log_path + "': " + last_error());
  }
  handles.add(log);
  if (in == INVALID_HANDLE_VALUE) return std::unexpected("cannot open NUL: " + last_error());
  // No console and a process group of its own: the owner outlives this front
  // end and ignores its console's Ctrl+C. It leaves the front end's job when
  // the job allows that.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto process = start_process(argv, in, log, log, {in, log}, flags | CREATE_BREAKAWAY_FROM_JOB, {},
                               environment);
  if (!process) process = start_process(argv, in, log, log, {in, log}, flags, {}, environment);
  if (!process) return std::unexpected(process.error());
  ::CloseHandle(process->hThread);
  ::CloseHandle(process->hProcess);
  return {};
}

std::expected<Child, std::string> spawn_with_pipes(const std::vector<std::string>& argv,
                                                   const SpawnOptions& options) {
  const int output_fd = options.output_fd;
  if (output_fd < 1) return std::unexpected("the reply descriptor must be above 0");
  Handles handles;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Our end stays here (not inheritable); the child's end goes to `handles`.
  auto make_pipe = [&](bool child_reads, UniqueFd& ours, HANDLE& theirs) -> bool {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) return false;
    HANDLE mine = child_reads ? write_end : read_end;
    theirs = handles.add(child_reads ? read_end : write_end);
    ours = UniqueFd(handle_fd(mine));
    ::SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
    return true;
  };
  UniqueFd input, replies, errors;
  HANDLE input_read = nullptr, replies_write = nullptr, errors_write = nullptr;
  if (!make_pipe(true, input, input_read) || !make_pipe(false, replies, replies_write) ||
      (options.capture_errors && !make_pipe(false, errors, errors_write))) {
    return std::unexpected("pipe: " + last_error());
  }
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  if (options.capture_errors) {
    out = err = errors_write;
  } else {
    out = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
    if (out == nullptr) out = open_null(GENERIC_WRITE);
    handles.add(out);
    err = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
    if (err == nullptr) err = open_null(GENERIC_WRITE);
    handles.add(err);
  }
  if (output_fd == 1) out = replies_write;
  std::vector<HANDLE> crt_fds(static_cast<std::size_t>(std::max(output_fd, 2)) + 1, nullptr);
  crt_fds[0] = input_read;
  crt_fds[1] = out;
  crt_fds[2] = err;
  crt_fds[static_cast<std::size_t>(output_fd)] = replies_write;
  std::vector<HANDLE> inherited{input_read, replies_write};
  for (HANDLE handle : {out, err}) {
    if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  auto process =
      start_process(argv, input_read, out, err, inherited, CREATE_NO_WINDOW,
                    output_fd > 2 ? crt_fds : std::vector<HANDLE>{}, options.environment);
  if (!process) return std::unexpected(process.error());
  ::CloseHandle(process->hThread);
  int pid = static_cast<int>(process->dwProcessId);
  {
    std::lock_guard guard(table().lock);
    table().children[pid] = process->hProcess;
  }
  return Child{pid, std::move(input), std::move(replies), std::move(errors)};
}

namespace {

std::string exit_text(HANDLE process) {
  DWORD code = 1;
  if (!::GetExitCodeProcess(process, &code)) return "ended";
  // Crashes end with an NTSTATUS value, which reads better in hexadecimal.
  if (code >= 0xC0000000u) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(code));
    return std::string("exit status ") + hex;
  }
  return "exit status " + std::to_string(code);
}

HANDLE take_child(int pid) {
  std::lock_guard guard(table().lock);
  auto it = table().children.find(pid);
  if (it == table().children.end()) return nullptr;
  HANDLE process = it->second;
  table().children.erase(it);
  return process;
}

}  // namespace

std::optional<std::string> child_ended(int pid) {
  HANDLE process = nullptr;
  {
    std::lock_guard guard(table().lock);
    auto it = table().children.find(pid);
    if (it == table().children.end()) return "not a child of this process";
    process = it->second;
  }
  if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return std::nullopt;
  std::string text = exit_text(process);
  ::CloseHandle(take_child(pid));
  return text;
}

std::string end_child(int pid, std::chrono::milliseconds grace) {
  // The kept handle holds the process object, so its id cannot be reused meanwhile.
  HANDLE process = take_child(pid);
  if (process == nullptr) return "not a child of this process";
  // No polite signal exists: the grace is the child's time to end on its own
  // (its input has been closed), then it is terminated.
  if (::WaitForSingleObject(process, static_cast<DWORD>(grace.count())) == WAIT_TIMEOUT) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 5000);
  }
  std::string text = exit_text(process);
  ::CloseHandle(process);
  return text;
}

void signal_process(int pid, bool /*force*/) {
  // Neither request can be caught by a console program here: both terminate.
  if (pid <= 0) return;
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

std::string exec_program(const std::vector<std::string>& argv) {
  // No exec here: run the program with this console and these standard
  // handles, wait, and leave with its exit status. Ctrl+C reaches both; this
  // process ignores it so the child's own ending decides the status.
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  std::wstring line = system::wide_command_line(argv);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return "cannot start '" + argv[0] + "': " + last_error();
  }
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  std::fflush(nullptr);
  std::exit(static_cast<int>(status));
}

// spawn_detached hands the owner only its two standard handles; nothing else
// was inherited to close.
void close_inherited_descriptors() {}

// Writes to a closed pipe or socket fail with an error here; no signal comes.
void ignore_broken_pipes() {}

// Windows keeps no soft and hard resource limits to raise.
std::vector<std::string> raise_soft_limits() { return {}; }

bool process_exists(int pid) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace qv::opcua::os
