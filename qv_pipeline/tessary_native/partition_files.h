#pragma once

// What the names in a partition directory mean, and the names merging gives:
//   part-<time>-<seq>.parquet            one call's rows (tier 0)
//   merged-t<tier>-<time>-<id>.parquet   a merge of earlier files
//   .<file>.tmp                          a file being written, not yet named
//   .<merged file>.merging               marker: that merge may still have inputs to remove
//   .<file>.replaced                     a merged input, renamed aside before its removal
//   .tessary.lock                        the partition's merge lock
//   .compaction-<id>.claim               files a running compaction merges
// Readers glob "*.parquet", so only whole files under their final names are
// ever read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace qv::tessary {

enum class StoreFileKind {
  kPart,            // a call's file
  kMerged,          // a merge's output
  kPartTemporary,   // .part-....parquet.tmp
  kMergeTemporary,  // .merged-....parquet.tmp
  kMergeMarker,     // .merged-....parquet.merging
  kReplaced,        // .part-....parquet.replaced, .merged-....parquet.replaced
  kLock,            // .tessary.lock
  kClaim,           // .compaction-<id>.claim
  kOther,           // not the store's
};

struct PartitionFile {
  std::string name;
  StoreFileKind kind = StoreFileKind::kOther;
  int tier = 0;  // parts 0, merged files from their name
  std::uint64_t size = 0;
  std::int64_t modified_micros = 0;
};

inline constexpr std::string_view kLockFileName = ".tessary.lock";

// Files of a partition merge in groups of this many per tier: a file of
// tier t holds between kFanIn^t and kFanIn^(t+1) - 1 calls. Ten is the
// widest that keeps a day of one call a second (tiers 0 to 4, at most nine
// files each) within 48 files; wider groups mean fewer merges and fewer
// rewrites of each row.
inline constexpr int kFanIn = 10;

[[nodiscard]] PartitionFile classify(const DirectoryEntry& entry);

// The partition's entries that are files, classified.
[[nodiscard]] std::vector<PartitionFile> classify_all(const std::vector<DirectoryEntry>& entries);

// floor(log_kFanIn(calls)), 0 for 0 or 1 call.
[[nodiscard]] int tier_of_calls(std::uint64_t calls);

// "merged-t<tier>-<compact first run time>-<16 hex digits>.parquet"
[[nodiscard]] std::string merged_file_name(int tier, std::int64_t first_run_micros,
                                           std::uint64_t unique);

// ".<merged file name>.merging"
[[nodiscard]] std::string merge_marker_name(std::string_view merged_name);

// ".compaction-<16 hex digits>.claim": the names of the files a compaction
// running without the partition's lock merges, one a line; the tiered merges
// leave them alone while the compaction holds the file open.
[[nodiscard]] std::string claim_file_name(std::uint64_t unique);

// ".<input name>.replaced"
[[nodiscard]] std::string replaced_name(std::string_view input_name);

// The merged file a marker belongs to; nothing for other names.
[[nodiscard]] std::optional<std::string> merged_name_of_marker(std::string_view marker_name);

// Whether a name may be removed as the input of a merge: a part or merged
// file's plain name, nothing that leads out of the directory.
[[nodiscard]] bool is_mergeable_name(std::string_view name);

// How many names a writer tries before it gives up: a name is taken only
// when another writer's random number or sequence met its own.
inline constexpr int kNameAttempts = 16;

// A number unlikely ever to repeat, for merged file names. Any thread.
[[nodiscard]] std::uint64_t unique_number();

// "<directory>/<name>" with the platform's separator.
[[nodiscard]] std::string join_path(const std::string& directory, std::string_view name);

}  // namespace qv::tessary
