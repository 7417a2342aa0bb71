#pragma once

// Keeping a partition's file count small: under the partition's merge lock,
// first finish what crashed writers and merges left (partition_recovery.h),
// then merge as the mode says (merge_plan.h). The library runs it after each
// call (tiered: until nothing is due, holding the lock); qv-tessary compact
// runs the same code (everything: the merges it plans from one listing,
// after which it holds the lock only to name each output, while a claim file
// keeps the tiered merges off its inputs; see compact_partition).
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
  // A compaction waits at least ten seconds to name an output it has made.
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

// In MergeMode::kEverything the files found at the start are merged once
// (plan_compaction), and when that made several outputs those once more; files
// written meanwhile are left to the calls' tiered merges, which go on
// beside it, and to the next compaction. So it ends however fast engines
// write, and rewrites each row at most twice.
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
