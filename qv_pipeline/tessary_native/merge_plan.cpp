/*
 * Chooses which files of a partition to merge, going only by the names, kinds, tiers, sizes and
 * row counts it is given; it opens no file. next_merge yields one group per call, by tier or
 * smallest first, while plan_compaction divides its candidates into several groups at once. Names
 * within a group come back sorted, whatever order they were chosen in.
 */
#include "tessary_native/merge_plan.h"

#include <algorithm>
#include <map>

namespace qv::tessary {
namespace {

bool is_candidate(const PartitionFile& file) {
  return (file.kind == StoreFileKind::kPart || file.kind == StoreFileKind::kMerged) &&
         file.size < kSettledBytes;
}

// Names sort by time within a tier: "part-<time>-..." and "merged-t<k>-<time>-...".
std::vector<std::string> oldest(std::vector<const PartitionFile*> files, std::size_t count) {
  std::sort(files.begin(), files.end(),
            [](const PartitionFile* a, const PartitionFile* b) { return a->name < b->name; });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files.size() && i < count; ++i) names.push_back(files[i]->name);
  return names;
}

std::optional<std::vector<std::string>> next_tiered(const std::vector<PartitionFile>& files) {
  std::map<int, std::vector<const PartitionFile*>> tiers;
  for (const PartitionFile& file : files) {
    if (is_candidate(file)) tiers[file.tier].push_back(&file);
  }
  // The map runs from the lowest tier up, so the lowest tier with kFanIn files wins. Its oldest
  // files go first, and those beyond kMaxFanIn wait.
  for (auto& [tier, members] : tiers) {
    if (members.size() >= static_cast<std::size_t>(kFanIn)) return oldest(members, kMaxFanIn);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> next_everything(const std::vector<PartitionFile>& files) {
  std::vector<const PartitionFile*> candidates;
  for (const PartitionFile& file : files) {
    if (is_candidate(file)) candidates.push_back(&file);
  }
  if (candidates.size() < 2) return std::nullopt;
  // Smallest first, so that many small files go in one pass and the large
  // ones are rewritten as seldom as possible.
  std::sort(candidates.begin(), candidates.end(),
            [](const PartitionFile* a, const PartitionFile* b) {
              return a->size != b->size ? a->size < b->size : a->name < b->name;
            });
  std::vector<const PartitionFile*> group;
  std::uint64_t bytes = 0;
  for (const PartitionFile* file : candidates) {
    if (group.size() == kMaxFanIn) break;
    // With sizes of 0.5, 0.6, 0.8 and 0.9 times kSettledBytes, the first three add up to 1.9; the
    // fourth would make 2.8, above 2, and is left out.
    if (group.size() >= 2 && bytes + file->size > kSettledBytes * 2) break;
    group.push_back(file);
    bytes += file->size;
  }
  return oldest(group, group.size());
}

}  // namespace

std::vector<std::vector<std::string>> plan_compaction(std::vector<CompactionCandidate> candidates) {
  std::sort(candidates.begin(), candidates.end(),
            [](const CompactionCandidate& a, const CompactionCandidate& b) {
              return a.rows != b.rows ? a.rows < b.rows : a.name < b.name;
            });
  std::uint64_t total = 0;
  for (const CompactionCandidate& file : candidates) total += file.rows;
  // From the largest down: a file the others cannot grow by a tenth stays.
  std::size_t worth = candidates.size();
  while (worth > 0) {
    const std::uint64_t rows = candidates[worth - 1].rows;
    // total is the sum of the first worth files, so total - rows is what the smaller ones hold. At
    // a ratio of 10, rows of 10, 20 and 1000 drop the 1000, as it exceeds 30 * 10; then 20 is
    // within 10 * 10, and the two small files remain.
    if (rows <= (total - rows) * kRewriteRatio) break;
    total -= rows;
    --worth;
  }
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> group;
  std::uint64_t bytes = 0;
  auto close_group = [&] {
    // A lone file is dropped from the plan, as rewriting it would merge nothing.
    if (group.size() >= 2) {
      std::sort(group.begin(), group.end());
      groups.push_back(std::move(group));
    }
    // Also gives group a known empty state after the move above.
    group.clear();
    bytes = 0;
  };
  for (std::size_t i = 0; i < worth; ++i) {
    const CompactionCandidate& file = candidates[i];
    // The size limit applies only from the third file on, so two large files can still form a
    // group.
    if (group.size() == kMaxFanIn || (group.size() >= 2 && bytes + file.size > kSettledBytes * 2)) {
      close_group();
    }
    group.push_back(file.name);
    bytes += file.size;
  }
  close_group();
  return groups;
}

std::optional<std::vector<std::string>> next_merge(const std::vector<PartitionFile>& files,
                                                   MergeMode mode) {
  return mode == MergeMode::kTiered ? next_tiered(files) : next_everything(files);
}

bool needs_maintenance(const std::vector<PartitionFile>& files, MergeMode mode,
                       std::int64_t now_micros) {
  for (const PartitionFile& file : files) {
    if (file.kind == StoreFileKind::kMergeMarker || file.kind == StoreFileKind::kMergeTemporary ||
        file.kind == StoreFileKind::kReplaced) {
      return true;
    }
    // A temporary part file counts only once it is older than kStaleTemporaryMicros, as a younger
    // one may still be in use.
    if (file.kind == StoreFileKind::kPartTemporary &&
        now_micros - file.modified_micros > kStaleTemporaryMicros) {
      return true;
    }
  }
  return next_merge(files, mode).has_value();
}

}  // namespace qv::tessary
