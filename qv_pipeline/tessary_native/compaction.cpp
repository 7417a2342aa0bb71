#include "tessary_native/compaction.h"

#include <algorithm>
#include <set>
#include <thread>

#include "platform/files.h"
#include "tessary_native/partition_merge.h"
#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

constexpr std::chrono::milliseconds kLockPoll{50};

// Releases the lock on every way out.
struct HeldLock {
  FileLock lock;
  ~HeldLock() { release_lock(lock); }
};

// Files that failed to open in this run are not planned again, so a damaged
// file cannot make the merging go round in circles.
std::vector<PartitionFile> without(std::vector<PartitionFile> files,
                                   const std::set<std::string>& excluded) {
  std::erase_if(files, [&](const PartitionFile& f) { return excluded.contains(f.name); });
  return files;
}

std::expected<void, std::string> merge_until_done(const std::string& directory,
                                                  const CompactionOptions& options,
                                                  CompactionReport& report) {
  std::set<std::string> excluded;
  while (true) {
    auto files = list_partition(directory);
    if (!files) return std::unexpected(std::move(files.error()));
    auto inputs = next_merge(without(std::move(*files), excluded), options.mode);
    if (!inputs) return {};
    auto merged = merge_files(directory, *inputs);
    if (!merged) return std::unexpected(std::move(merged.error()));
    for (const std::string& reason : merged->left_out) report.left_out.push_back(reason);
    if (merged->output.empty()) {
      // Too few readable inputs: leave them all to the next pass.
      excluded.insert(inputs->begin(), inputs->end());
      continue;
    }
    for (const std::string& name : *inputs) {
      if (std::find(merged->merged.begin(), merged->merged.end(), name) == merged->merged.end()) {
        excluded.insert(name);
      }
    }
    report.outputs.push_back(merged->output);
    report.files_merged += merged->merged.size();
    report.rows_merged += merged->rows;
  }
}

}  // namespace

std::expected<std::optional<FileLock>, std::string> lock_partition(const std::string& directory,
                                                                   std::chrono::milliseconds wait) {
  const std::string path = join_path(directory, kLockFileName);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto lock = try_lock_file(path);
    if (!lock || lock->has_value()) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(kLockPoll);
  }
}

std::expected<std::vector<PartitionFile>, std::string> list_partition(
    const std::string& directory) {
  auto entries = list_directory(directory);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return classify_all(*entries);
}

std::expected<CompactionReport, std::string> compact_partition(const std::string& directory,
                                                               const CompactionOptions& options) {
  CompactionReport report;
  auto lock = lock_partition(directory, options.lock_wait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!lock->has_value()) {
    report.lock_busy = true;
    return report;
  }
  HeldLock held{**lock};
  auto files = list_partition(directory);
  if (!files) return std::unexpected(std::move(files.error()));
  auto recovered = recover_partition(directory, *files, now_micros());
  if (!recovered) return std::unexpected(std::move(recovered.error()));
  report.recovery = *recovered;
  if (auto merged = merge_until_done(directory, options, report); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  return report;
}

}  // namespace qv::tessary
