#pragma once

// What the OS-independent part of the OPC UA program's OS layer
// (os_common.cpp) needs from the side compiled with it: single transfers, a
// wait for one descriptor, and the pipes of a child. Not for callers outside
// platform/.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace qv::opcua::os::side {

// What one read found: bytes (appended), nothing yet, or the end of the stream.
enum class Received { kSome, kNothing, kEnd };

// One read of what waits on the descriptor, without blocking, of at most
// `most` bytes (and at most 16 KiB); the error is the system's text.
std::expected<Received, std::string> receive(int fd, std::string& buffer, std::size_t most = 16384);

// Writes what the descriptor takes now: the count, 0 when it would block; the
// error is the system's text.
std::expected<std::size_t, std::string> send_some(int fd, std::string_view data);

// Waits until the descriptor can be read (or written); false when the
// deadline passed first. A failure of the wait itself counts as ready, so
// that the following transfer reports it.
bool wait_for(int fd, bool write, Clock::time_point deadline);

// A pipe to or from a child: `ours` stays in this process (never inherited,
// non-blocking on POSIX), `theirs` is the child's end for child.h's starter.
struct ChildPipe {
  UniqueFd ours;
  system::UniqueHandle theirs;
};
std::expected<ChildPipe, std::string> child_pipe(bool child_reads);

// How long end_child waits for a child it has killed: for ever on POSIX,
// where a killed child always ends; a few seconds on Windows, after which the
// child is reported as still running.
extern const std::chrono::milliseconds kKilledChildWait;

}  // namespace qv::opcua::os::side
