/*
 * Chooses the inputs of a partition's next merge from its file listing alone, without touching the
 * disk. next_merge picks by tier or by size depending on the mode, and both ways consider only
 * parts and merged files below kSettledBytes. needs_maintenance looks for leftovers first and then
 * asks next_merge, so the two agree on when a merge is due.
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
  // The map iterates in ascending order, so the lowest full tier wins. If 70 files share a tier
  // that is due, the first 64 by name merge and 6 wait.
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
  // A single file has nothing to merge with, and this is what ends a series of merges.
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
    // The first two always go in, so a merge makes progress; each is below 64 MiB. With files of
    // 10, 50, 60 and 63 MiB the first three total 120 MiB and the fourth would exceed 128, so it
    // stays out.
    if (group.size() >= 2 && bytes + file->size > kSettledBytes * 2) break;
    group.push_back(file);
    bytes += file->size;
  }
  // The whole group is kept; only its order changes, from size to name.
  return oldest(group, group.size());
}

}  // namespace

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
    // A part's temporary file may belong to a writer still at work, so unlike the kinds above it
    // counts only after more than 60 seconds without a change.
    if (file.kind == StoreFileKind::kPartTemporary &&
        now_micros - file.modified_micros > kStaleTemporaryMicros) {
      return true;
    }
  }
  return next_merge(files, mode).has_value();
}

}  // namespace qv::tessary
