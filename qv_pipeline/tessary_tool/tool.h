#pragma once

// qv-tessary: the operators' tool for the tessary store. Each command writes
// its results to `out`, problems to `err`, and returns the exit code.

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_tool/tool_command_line.h"

namespace qv::tessary_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// How long a command waits for a partition that a writer or a merge holds:
// an engine's merge takes a moment, and a minute covers even a large one.
inline constexpr std::chrono::milliseconds kPartitionLockWait{60000};

struct ToolStreams {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;  // prune's confirmation
};

// The arguments after the program name; returns the exit code.
[[nodiscard]] int run_tool(const std::vector<std::string>& args, ToolStreams& streams);

[[nodiscard]] int run_ls(const ToolOptions& options, ToolStreams& streams);
[[nodiscard]] int run_compact(const ToolOptions& options, ToolStreams& streams);
[[nodiscard]] int run_verify(const ToolOptions& options, ToolStreams& streams);
[[nodiscard]] int run_prune(const ToolOptions& options, ToolStreams& streams);
// Without libcurl (the Windows build) it says that push is not available.
[[nodiscard]] int run_push(const ToolOptions& options, ToolStreams& streams);

}  // namespace qv::tessary_tool
