#pragma once

// What the built-in steps did over the whole run, for the service's metrics.
// Process-wide, as the steps are: every worker running a built-in node adds to
// them with relaxed atomic increments, and the metrics read them at any time.
// The store figures that need a look at the file system (bytes, partition
// files) are gathered only while `counting` is on, so a run without metrics
// does exactly what it did before.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qv::builtins {

struct StoreCounters {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> failed_calls{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> bytes{0};            // sizes of the files written
  std::atomic<std::uint64_t> partition_files{0};  // files in the partition written last
  std::atomic<std::uint64_t> merges{0};           // merges after a write
  std::atomic<std::uint64_t> merged_files{0};
  std::atomic<std::uint64_t> merge_failures{0};  // merges deferred by a problem
};

struct OpcuaCounters {
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> failed_reads{0};
  std::atomic<std::uint64_t> failed_attempts{0};
  std::atomic<std::uint64_t> read_ns{0};  // all attempts of every read
};

struct BuiltinCounters {
  std::atomic<bool> counting{false};
  StoreCounters store;
  OpcuaCounters opcua;
};

// The process's counters. Any thread.
[[nodiscard]] BuiltinCounters& builtin_counters();

// Adds a successful store call: its rows, and, while counting, the size of the
// file written and the files beside it. The status text tells whether the
// store merged afterwards or put a merge off. Worker threads.
void count_store_write(std::uint64_t rows, std::string_view written_path, std::string_view status);

}  // namespace qv::builtins
