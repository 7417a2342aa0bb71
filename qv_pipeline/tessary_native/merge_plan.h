#pragma once

// Which files of a partition to merge next. Pure: decided from the listing.
//
// Tiered (after every call): as soon as kFanIn files of one tier exist, they
// merge into one file of the next tier. A day of one call a second then keeps
// at most (kFanIn - 1) files per tier in five tiers: no more than 45 files
// once a call returns, while each row is rewritten once per tier (at most
// four times a day), which keeps the cost per call small.
// Everything (qv-tessary compact): every file still small enough merges, in
// groups of at most kMaxFanIn, until one is left; a compaction plans its
// merges of what it found once (plan_compaction).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessary_native/partition_files.h"

namespace qv::tessary {

// Files from this size on are left as they are: large enough for any reader,
// and merging them again would rewrite much for little gain.
inline constexpr std::uint64_t kSettledBytes = 64ull << 20;

// At most this many inputs per merge: each input holds a row group in memory.
inline constexpr std::size_t kMaxFanIn = 64;

enum class MergeMode { kTiered, kEverything };

// A file a compaction may merge, with the rows its footer counts.
struct CompactionCandidate {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t rows = 0;
};

// A compaction rewrites a file only together with at least 1/kRewriteRatio
// of its rows in other files, the growth of a tier: a file compacted
// earlier that received a few calls since stays as it is, and a compaction
// rewrites at most kRewriteRatio + 1 rows for each row it brings to a
// large file.
inline constexpr std::uint64_t kRewriteRatio = kFanIn;

// The merges a compaction makes of the candidates, planned at once: those
// worth rewriting (from the largest down, a file with more than
// kRewriteRatio times the rows of all smaller ones together is left out),
// fewest rows first in groups of at most kMaxFanIn files and, beyond two
// files, twice kSettledBytes. Each group is sorted by name; no group holds
// fewer than two files.
[[nodiscard]] std::vector<std::vector<std::string>> plan_compaction(
    std::vector<CompactionCandidate> candidates);

// The inputs of the next merge, oldest first; nothing when none is due.
[[nodiscard]] std::optional<std::vector<std::string>> next_merge(
    const std::vector<PartitionFile>& files, MergeMode mode);

// Whether a partition needs the merge lock now: a merge is due, a merge was
// interrupted (a marker, a replaced input), or a temporary file looks
// abandoned.
[[nodiscard]] bool needs_maintenance(const std::vector<PartitionFile>& files, MergeMode mode,
                                     std::int64_t now_micros);

// A writer's temporary file untouched this long may be removed once no
// writer holds it open.
inline constexpr std::int64_t kStaleTemporaryMicros = 60ll * 1000 * 1000;

}  // namespace qv::tessary
