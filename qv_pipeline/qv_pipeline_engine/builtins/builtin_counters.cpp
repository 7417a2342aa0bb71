/*
 * Keeps one process-wide set of counters and adds each reported store write to it. Calls, rows and
 * merges come from the arguments alone; file sizes and counts need the file system and wait behind
 * the counting switch.
 */
#include "builtins/builtin_counters.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace qv::builtins {
namespace {

// The store reports its housekeeping after the write in the status text
// ("; merged N files into ...", "; merging deferred: ..."); its call record has
// no field for it.
void count_merge(StoreCounters& store, std::string_view status) {
  constexpr std::string_view kMerged = "; merged ";
  constexpr std::string_view kDeferred = "; merging deferred: ";
  if (const std::size_t at = status.find(kMerged); at != std::string_view::npos) {
    store.merges.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t files = 0;
    // Reads digits up to the first other character, so "12 files" goes 0, 1, 12. The bound, tested
    // before each step, keeps the next multiplication by 10 far inside 64 bits.
    for (std::size_t i = at + kMerged.size();
         i < status.size() && status[i] >= '0' && status[i] <= '9' && files < (1ULL << 40); ++i)
      files = files * 10 + static_cast<std::uint64_t>(status[i] - '0');
    store.merged_files.fetch_add(files, std::memory_order_relaxed);
  }
  if (status.find(kDeferred) != std::string_view::npos)
    store.merge_failures.fetch_add(1, std::memory_order_relaxed);
}

void count_files(StoreCounters& store, std::string_view written_path) {
  std::error_code error;
  const std::filesystem::path path{std::string(written_path)};
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error) store.bytes.fetch_add(size, std::memory_order_relaxed);
  std::uint64_t files = 0;
  // Opening the directory resets error, so a failed size lookup does not stop the file count.
  std::filesystem::directory_iterator it(path.parent_path(), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
    if (it->is_regular_file(error)) ++files;
  // Replaces the figure instead of adding to it, as it describes the last partition; a listing
  // that fails to open or advance leaves the former value.
  if (!error) store.partition_files.store(files, std::memory_order_relaxed);
}

}  // namespace

BuiltinCounters& builtin_counters() {
  static BuiltinCounters counters;
  return counters;
}

void count_store_write(std::uint64_t rows, std::string_view written_path, std::string_view status) {
  BuiltinCounters& counters = builtin_counters();
  StoreCounters& store = counters.store;
  store.calls.fetch_add(1, std::memory_order_relaxed);
  store.rows.fetch_add(rows, std::memory_order_relaxed);
  count_merge(store, status);
  if (!counters.counting.load(std::memory_order_relaxed) || written_path.empty()) return;
  count_files(store, written_path);
}

}  // namespace qv::builtins
