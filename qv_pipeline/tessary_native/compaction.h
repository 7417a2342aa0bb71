#pragma once

// Keeping a partition's file count small: under the partition's merge lock,
// first finish what crashed writers and merges left (partition_recovery.h),
// then merge as the mode says (merge_plan.h) until nothing is due. The
// library runs it after each call; qv-tessary compact runs the same code.
//
// The lock is one file per partition (".tessary.lock"), never global, and a
// plain write never takes it: a write is never held up by a merge, and a
// merge finding the lock taken leaves the work to the one holding it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tessary_native/merge_plan.h"
#include "tessary_native/partition_recovery.h"

namespace qv::tessary {

struct CompactionOptions {
  MergeMode mode = MergeMode::kTiered;
  // How long to wait for the lock; zero gives up at once when it is taken.
  std::chrono::milliseconds lock_wait{0};
};

struct CompactionReport {
  bool lock_busy = false;  // another process or thread held the lock
  RecoveryReport recovery;
  std::vector<std::string> outputs;  // merged files made
  std::size_t files_merged = 0;      // their inputs
  std::uint64_t rows_merged = 0;
  std::vector<std::string> left_out;  // unreadable files, with why
};

[[nodiscard]] std::expected<CompactionReport, std::string> compact_partition(
    const std::string& directory, const CompactionOptions& options);

// Takes the partition's merge lock, waiting up to `wait` for it: nothing
// when another holder kept it that long.
[[nodiscard]] std::expected<std::optional<FileLock>, std::string> lock_partition(
    const std::string& directory, std::chrono::milliseconds wait);

// The partition's files, classified; for deciding whether to compact.
[[nodiscard]] std::expected<std::vector<PartitionFile>, std::string> list_partition(
    const std::string& directory);

}  // namespace qv::tessary
