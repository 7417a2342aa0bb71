// The Win32 side of the front end's OS layer: starting (through the one
// child starter of child.h), watching and ending processes.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/child.h"
#include "platform/os.h"
#include "platform/os_win32_internal.h"

namespace qv::opcua::os {
namespace {

using namespace win32;

std::string start_failure(const std::string& program, const system::StartError& error) {
  return error.before_start ? error.text : "cannot start '" + program + "': " + error.text;
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& log_path,
                                                const Environment* environment) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  auto child = system::start_child(system::detached_start(argv, log_path, environment));
  if (!child) return std::unexpected(start_failure(argv[0], child.error()));
  system::close_handle(child->process);
  return {};
}

std::expected<Child, std::string> spawn_with_pipes(const std::vector<std::string>& argv,
                                                   const SpawnOptions& options) {
  const int output_fd = options.output_fd;
  if (output_fd < 1) return std::unexpected("the reply descriptor must be above 0");
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Our end stays here (not inheritable); the child's end is closed once it started.
  auto make_pipe = [&](bool child_reads, UniqueFd& ours, system::UniqueHandle& theirs) -> bool {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) return false;
    HANDLE mine = child_reads ? write_end : read_end;
    theirs.reset(reinterpret_cast<system::NativeHandle>(child_reads ? read_end : write_end));
    ours = UniqueFd(handle_fd(mine));
    ::SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
    return true;
  };
  UniqueFd input, replies, errors;
  system::UniqueHandle input_read, replies_write, errors_write;
  if (!make_pipe(true, input, input_read) || !make_pipe(false, replies, replies_write) ||
      (options.capture_errors && !make_pipe(false, errors, errors_write))) {
    return std::unexpected("pipe: " + last_error());
  }
  // errors_write holds nothing without capture_errors.
  auto child = system::start_child(
      system::start_with_reply_pipe(argv, options.environment, input_read.get(), output_fd,
                                    replies_write.get(), errors_write.get()));
  if (!child) return std::unexpected(start_failure(argv[0], child.error()));
  {
    std::lock_guard guard(table().lock);
    table().children[child->pid] = reinterpret_cast<HANDLE>(child->process);
  }
  return Child{child->pid, std::move(input), std::move(replies), std::move(errors)};
}

namespace {

std::string exit_text(const system::ChildExit& exit) {
  if (exit.how != system::ChildExit::How::kExited) return exit.note;
  const auto code = static_cast<unsigned long>(static_cast<DWORD>(exit.code));
  // Crashes end with an NTSTATUS value, which reads better in hexadecimal.
  if (code >= 0xC0000000u) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08lX", code);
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
  const system::StartedChild child{pid, reinterpret_cast<system::NativeHandle>(process)};
  auto exit = system::collect_child(child, std::chrono::milliseconds(0));
  if (!exit) return std::nullopt;
  take_child(pid);  // its handle was closed with the collection
  return exit_text(*exit);
}

std::string end_child(int pid, std::chrono::milliseconds grace) {
  // The kept handle holds the process object, so its id cannot be reused meanwhile.
  HANDLE process = take_child(pid);
  if (process == nullptr) return "not a child of this process";
  const system::StartedChild child{pid, reinterpret_cast<system::NativeHandle>(process)};
  // No polite signal exists: the grace is the child's time to end on its own
  // (its input has been closed), then it is terminated.
  if (auto exit = system::collect_child(child, grace)) return exit_text(*exit);
  system::signal_child(child, false);
  if (auto exit = system::collect_child(child, std::chrono::milliseconds(5000)))
    return exit_text(*exit);
  // Still there after being terminated: said as GetExitCodeProcess says it.
  system::close_handle(child.process);
  return exit_text(
      system::ChildExit{system::ChildExit::How::kExited, static_cast<int>(STILL_ACTIVE), {}});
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
