#pragma once

// The one starter of child processes under process.h and os.h, and the one
// place that collects a child's exit. child_posix.cpp and child_win32.cpp
// hold the two sides. Not for callers outside platform/.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace qv::system {

// Where one of a child's standard streams comes from or goes to.
struct ChildStream {
  enum class Kind {
    kInherit,     // this process's own stream
    kNull,        // the null device
    kHandle,      // `handle`, a pipe end of the caller
    kAppendFile,  // `path`, created for this user only and appended to
  };
  Kind kind = Kind::kInherit;
  NativeHandle handle = kNoHandle;
  std::string path;
};

// An environment change: set the name to the value, or remove it.
using ChildEnvChange = std::pair<std::string, std::optional<std::string>>;
using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

struct ChildStart {
  std::vector<std::string> argv;
  // The file to start; empty: argv[0], searched on PATH when it holds no
  // separator.
  std::string program;
  ChildStream input, output, error;
  // A further pipe end the child gets as this descriptor (its C runtime's
  // descriptor on Windows), given after the standard streams so that it
  // replaces one of the same number; none when negative.
  int extra_fd = -1;
  NativeHandle extra = kNoHandle;
  // The whole environment; null: this process's, with `env_changes` applied
  // (the last change to a name winning).
  const ChildEnvironment* environment = nullptr;
  std::vector<ChildEnvChange> env_changes;
  std::string directory;  // empty: this process's working directory
  // A session (POSIX) or a detached process group without a console
  // (Windows) of its own, with no signal blocked; on Windows it leaves this
  // process's job where the job allows.
  bool detach = false;
  // Every descriptor other than the standard three and `extra` stays closed
  // in the child (POSIX; Windows hands over only the named handles anyway).
  bool close_others = false;
  bool console_window = false;  // Windows: a window for a console program
};

// Whether both output streams append to one file, which is then opened once
// and shared.
inline bool shares_output_file(const ChildStart& start) {
  return start.output.kind == ChildStream::Kind::kAppendFile &&
         start.error.kind == start.output.kind && start.error.path == start.output.path;
}

// Applies the changes to "NAME=value" entries in their order, the last
// change to a name winning. `convert` turns a narrow text into the entries'
// kind of text; `same_name` compares names as the system does. A leading '='
// belongs to an entry's name (the "=C:" drive entries of Windows).
template <typename Text, typename Convert, typename SameName>
void apply_env_changes(std::vector<Text>& entries, const std::vector<ChildEnvChange>& changes,
                       Convert convert, SameName same_name) {
  for (const ChildEnvChange& change : changes) {
    const Text name = convert(change.first);
    std::erase_if(entries, [&](const Text& entry) {
      return same_name(entry.substr(0, entry.find(typename Text::value_type('='), 1)), name);
    });
    if (change.second) entries.push_back(name + convert("=" + *change.second));
  }
}

// The texts as the null-terminated array of pointers into them that exec and
// posix_spawn take; valid while the texts live unchanged.
inline std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// A start of argv whose standard output and error go to the caller's pipe
// ends (one end may serve both).
inline ChildStart start_with_output(std::vector<std::string> argv, NativeHandle output,
                                    NativeHandle error) {
  ChildStart start;
  start.argv = std::move(argv);
  start.output = {ChildStream::Kind::kHandle, output, {}};
  start.error = {ChildStream::Kind::kHandle, error, {}};
  return start;
}

// A start of argv reading the caller's pipe end `input`, writing its
// replies to descriptor `reply_fd` (given last, so it replaces a standard
// stream of that number) and, when `errors` holds one, both output streams
// to that pipe end.
inline ChildStart start_with_reply_pipe(std::vector<std::string> argv,
                                        const ChildEnvironment* environment, NativeHandle input,
                                        int reply_fd, NativeHandle replies, NativeHandle errors) {
  ChildStart start;
  start.argv = std::move(argv);
  start.environment = environment;
  start.input = {ChildStream::Kind::kHandle, input, {}};
  if (errors != kNoHandle) {
    start.output = {ChildStream::Kind::kHandle, errors, {}};
    start.error = start.output;
  }
  start.extra_fd = reply_fd;
  start.extra = replies;
  return start;
}

// A start of argv detached from this process, reading the null device and
// appending both output streams to the log, with no other descriptor.
inline ChildStart detached_start(std::vector<std::string> argv, const std::string& log_path,
                                 const ChildEnvironment* environment) {
  ChildStart start;
  start.argv = std::move(argv);
  start.input.kind = ChildStream::Kind::kNull;
  start.output = {ChildStream::Kind::kAppendFile, kNoHandle, log_path};
  start.error = start.output;
  start.environment = environment;
  start.detach = true;
  start.close_others = true;
  return start;
}

// A started child, to be collected by collect_child. `process` is its handle
// on Windows and kNoHandle on POSIX.
struct StartedChild {
  int pid = -1;
  NativeHandle process = kNoHandle;
};

// Why a start failed: the system's error code and its text. With
// `before_start` a file for a stream could not be opened and the text says
// so whole; otherwise the program itself was refused.
struct StartError {
  unsigned long code = 0;
  std::string text;
  bool before_start = false;
};

// Starts the child under the environment lock, so it never sees a
// half-changed environment and, on Windows, never inherits another start's
// pipe ends. Any thread.
[[nodiscard]] std::expected<StartedChild, StartError> start_child(const ChildStart& start);

// How a collected child ended.
struct ChildExit {
  enum class How { kExited, kSignalled, kUnknown };
  How how = How::kUnknown;
  int code = -1;  // the exit code, or the signal's number
  // With kUnknown: what the system said instead; with kSignalled: the
  // signal's name, when the system has one.
  std::string note;
};

// Collects the child when it has ended within the wait (zero: look only;
// negative: wait for ever); nothing while it runs. Closes the process handle
// on Windows once it has been collected. Waits for that child only.
[[nodiscard]] std::optional<ChildExit> collect_child(const StartedChild& child,
                                                     std::chrono::milliseconds wait);

// Ends a child now (SIGKILL, TerminateProcess) without collecting it; with
// `polite` asks it to end instead (SIGTERM), which Windows cannot ask a
// program without a window: there a polite request does nothing.
void signal_child(const StartedChild& child, bool polite) noexcept;

// Every "NAME=value" entry of this process's environment as the system keeps
// it (on Windows also the "=C:" drive entries). The caller holds the
// environment lock of env.h.
[[nodiscard]] std::vector<std::string> environment_entries();

}  // namespace qv::system
