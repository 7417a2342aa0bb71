// The names in a partition and what merges they call for.

#include "tessary_native/merge_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tessary_native/partition_files.h"

namespace qv::tessary {
namespace {

// Checks the decisions about which files of a partition merge, on listings made up in memory, so
// no partition on disk is needed. Names go through classify to get a kind and a tier, and
// PartitionFile values of that shape are what next_merge and needs_maintenance take;
// plan_compaction weighs candidates by their rows as well. The helpers build listings whose names
// sort by index, which lets the tests predict the inputs a plan returns. Many cases sit right at
// kFanIn, kMaxFanIn or kSettledBytes, where the decisions change.
struct NameCase {
  const char* name;
  EntryKind entry;
  StoreFileKind kind;
  int tier;
};

TEST(PartitionFiles, NamesAreClassified) {
  // The name alone does not decide: a directory with a part's name is kOther. Hidden files get
  // tier 0 even when the name carries one, as .merged-t1-... does. A .tmp or .replaced suffix
  // counts only on a store file's name, so .other.tmp and .notes.replaced stay kOther.
  const NameCase cases[] = {
      {"part-20261215T100000.000000Z-000001.parquet", EntryKind::kFile, StoreFileKind::kPart, 0},
      {"merged-t3-20261215T100000.000000Z-00112233aabbccdd.parquet", EntryKind::kFile,
       StoreFileKind::kMerged, 3},
      {"merged-t12-20261215T100000.000000Z-0.parquet", EntryKind::kFile, StoreFileKind::kMerged,
       12},
      {".part-20261215T100000.000000Z-000001.parquet.tmp", EntryKind::kFile,
       StoreFileKind::kPartTemporary, 0},
      {".merged-t1-20261215T100000.000000Z-0.parquet.tmp", EntryKind::kFile,
       StoreFileKind::kMergeTemporary, 0},
      {".merged-t1-20261215T100000.000000Z-0.parquet.merging", EntryKind::kFile,
       StoreFileKind::kMergeMarker, 0},
      {".part-20261215T100000.000000Z-000001.parquet.replaced", EntryKind::kFile,
       StoreFileKind::kReplaced, 0},
      {".merged-t1-20261215T100000.000000Z-0.parquet.replaced", EntryKind::kFile,
       StoreFileKind::kReplaced, 0},
      {".notes.replaced", EntryKind::kFile, StoreFileKind::kOther, 0},
      {".tessary.lock", EntryKind::kFile, StoreFileKind::kLock, 0},
      {"merged-tx-1.parquet", EntryKind::kFile, StoreFileKind::kOther, 0},
      {"merged-t1.parquet", EntryKind::kFile, StoreFileKind::kOther, 0},
      {"notes.txt", EntryKind::kFile, StoreFileKind::kOther, 0},
      {"data.parquet", EntryKind::kFile, StoreFileKind::kOther, 0},
      {".other.tmp", EntryKind::kFile, StoreFileKind::kOther, 0},
      {"part-20261215T100000.000000Z-000001.parquet", EntryKind::kDirectory, StoreFileKind::kOther,
       0},
      {"part-20261215T100000.000000Z-000001.parquet", EntryKind::kOther, StoreFileKind::kOther, 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PartitionFile file = classify(DirectoryEntry{c.name, c.entry, 10, 20});
    EXPECT_EQ(file.kind, c.kind);
    EXPECT_EQ(file.tier, c.tier);
    EXPECT_EQ(file.size, 10u);
  }
}

TEST(PartitionFiles, MarkersNameTheirMergedFile) {
  // The number becomes sixteen hex digits with leading zeros, so 0xabc ends the name as
  // 0000000000000abc.
  const std::string merged = merged_file_name(2, 1797328800000000, 0xabc);
  EXPECT_EQ(merged, "merged-t2-20261215T100000.000000Z-0000000000000abc.parquet");
  EXPECT_EQ(merge_marker_name(merged), "." + merged + ".merging");
  EXPECT_EQ(merged_name_of_marker(merge_marker_name(merged)), merged);
  // A marker has to wrap a merged file's name; one around a part name yields nothing.
  EXPECT_EQ(merged_name_of_marker(".part-1.parquet.merging"), std::nullopt);
  EXPECT_NE(unique_number(), unique_number());
}

TEST(PartitionFiles, OnlyPlainStoreNamesMayBeRemovedAsInputs) {
  EXPECT_TRUE(is_mergeable_name("part-20261215T100000.000000Z-000001.parquet"));
  EXPECT_TRUE(is_mergeable_name("merged-t1-x-y.parquet"));
  // A name with a slash or backslash would lead out of the partition directory or into another
  // one, so both are refused. The text between the dashes is not held to a format:
  // merged-t1-x-y.parquet passes above.
  for (const char* name : {"../part-1.parquet", "a/part-1.parquet", "..\\part-1.parquet",
                           ".tessary.lock", "data.parquet", ""}) {
    EXPECT_FALSE(is_mergeable_name(name)) << name;
  }
}

TEST(PartitionFiles, TiersCountCallsInPowersOfTheFanIn) {
  EXPECT_EQ(tier_of_calls(0), 0);
  EXPECT_EQ(tier_of_calls(1), 0);
  std::uint64_t power = 1;
  for (int tier = 1; tier <= 6; ++tier) {
    // Both sides of each boundary: with a fan-in of 10, 99 calls are still tier 1 and 100 are tier
    // 2.
    power *= kFanIn;
    EXPECT_EQ(tier_of_calls(power - 1), tier - 1) << power - 1;
    EXPECT_EQ(tier_of_calls(power), tier) << power;
  }
}

TEST(PartitionFiles, ADayOfOneCallASecondStaysWithinFortyEightFiles) {
  // At most kFanIn - 1 files wait in each tier a day reaches.
  const int tiers = tier_of_calls(86400) + 1;
  EXPECT_LE((kFanIn - 1) * tiers, 48) << tiers << " tiers";
}

PartitionFile part(int i, std::uint64_t size = 4000) {
  char name[64];
  // The index is both the second and the sequence number, zero-padded so that names sort by it.
  // That holds below 100: a third digit in the seconds would sort part 100 before part 99.
  std::snprintf(name, sizeof name, "part-20261215T1000%02d.000000Z-%06d.parquet", i, i);
  return PartitionFile{name, StoreFileKind::kPart, 0, size, 0};
}

PartitionFile merged(int tier, int i, std::uint64_t size = 40000) {
  // Starting the seconds at 10 keeps them at two digits for small indexes. These names sort before
  // those of parts, since m comes before p.
  return PartitionFile{"merged-t" + std::to_string(tier) + "-20261215T1000" +
                           std::to_string(10 + i) + ".000000Z-0.parquet",
                       StoreFileKind::kMerged, tier, size, 0};
}

std::vector<PartitionFile> parts(int count) {
  std::vector<PartitionFile> files;
  for (int i = 0; i < count; ++i) files.push_back(part(i));
  return files;
}

std::vector<PartitionFile> plus(std::vector<PartitionFile> files,
                                const std::vector<PartitionFile>& more) {
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

struct PlanCase {
  const char* name;
  std::vector<PartitionFile> files;
  MergeMode mode;
  std::optional<std::size_t> inputs;  // how many the next merge takes
  std::string first;                  // the oldest input
};

TEST(MergePlan, WhatMergesNext) {
  constexpr std::size_t kFull = kFanIn;
  std::vector<PartitionFile> merged_short;  // one file short of a full tier 1
  for (int i = 0; i < kFanIn - 1; ++i) merged_short.push_back(merged(1, i));
  std::vector<PartitionFile> merged_full = plus(merged_short, {merged(1, kFanIn - 1)});
  std::vector<PartitionFile> hundred = parts(100);
  // More than kFanIn files are not enough when they are spread over tiers: one short of a full
  // tier 1 plus two parts waits. Once a tier is full its surplus goes along, kFanIn + 4 files at
  // once, up to kMaxFanIn. A file of exactly kSettledBytes counts as settled and no longer helps
  // to fill a tier. kEverything ignores tiers and needs just two files.
  const PlanCase cases[] = {
      {"one part short of a tier waits", parts(kFanIn - 1), MergeMode::kTiered, std::nullopt, ""},
      {"a full tier of parts merges", parts(kFanIn), MergeMode::kTiered, kFull, part(0).name},
      {"more than a tier's worth all go", parts(kFanIn + 4), MergeMode::kTiered, kFull + 4,
       part(0).name},
      {"at most kMaxFanIn at once", hundred, MergeMode::kTiered, kMaxFanIn, part(0).name},
      {"tiers are counted apart", plus(merged_short, {part(1), part(2)}), MergeMode::kTiered,
       std::nullopt, ""},
      {"the lowest full tier first", plus(merged_full, parts(kFanIn)), MergeMode::kTiered, kFull,
       part(0).name},
      {"a higher tier when the lower are not full", plus(merged_full, parts(3)), MergeMode::kTiered,
       kFull, merged(1, 0).name},
      {"settled files stay", plus(parts(kFanIn - 1), {part(50, kSettledBytes)}), MergeMode::kTiered,
       std::nullopt, ""},
      {"temporary files and others are no inputs",
       plus(parts(kFanIn - 1),
            {PartitionFile{".part-x.parquet.tmp", StoreFileKind::kPartTemporary, 0, 1, 0},
             PartitionFile{"x.parquet", StoreFileKind::kOther, 0, 1, 0}}),
       MergeMode::kTiered, std::nullopt, ""},
      {"everything: one file is done", parts(1), MergeMode::kEverything, std::nullopt, ""},
      {"everything: two merge", parts(2), MergeMode::kEverything, 2, part(0).name},
      {"everything: across tiers", plus(merged_short, {part(3)}), MergeMode::kEverything, kFull,
       merged(1, 0).name},
      {"everything: at most kMaxFanIn", hundred, MergeMode::kEverything, kMaxFanIn, part(0).name},
      {"everything: settled files stay",
       {part(1), part(2, kSettledBytes)},
       MergeMode::kEverything,
       std::nullopt,
       ""},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto inputs = next_merge(c.files, c.mode);
    ASSERT_EQ(inputs.has_value(), c.inputs.has_value());
    if (!inputs) continue;
    EXPECT_EQ(inputs->size(), *c.inputs);
    // Inputs come back in name order, which among parts is age order. Across tiers the merged
    // names lead, so the first is then merged(1, 0).
    EXPECT_EQ(inputs->front(), c.first);
    EXPECT_TRUE(std::is_sorted(inputs->begin(), inputs->end()));
  }
}

TEST(MergePlan, EverythingTakesTheSmallestFilesFirstWithinABudget) {
  // In numbers: 100 bytes plus kSettledBytes - 1 fits, and another kSettledBytes - 1 would make 2
  // * kSettledBytes + 98. Of the three equally large files the first by name is taken, and the
  // result is ordered by name, not by size.
  std::vector<PartitionFile> files = {part(1, kSettledBytes - 1), part(2, kSettledBytes - 1),
                                      part(3, kSettledBytes - 1), part(4, 100)};
  auto inputs = next_merge(files, MergeMode::kEverything);
  ASSERT_TRUE(inputs.has_value());
  // The small one and one large one: a second would pass twice kSettledBytes.
  EXPECT_EQ(*inputs, (std::vector<std::string>{part(1).name, part(4).name}));
}

// A compacted file that received a few calls since is not rewritten for
// them: a file joins only when the smaller ones bring a tenth of its rows,
// weighed from the largest down, so a gap between sizes does not stop it.
// Groups keep to kMaxFanIn files and twice kSettledBytes.
TEST(MergePlan, ACompactionRewritesAFileOnlyForATenthOfItsRowsMore) {
  using Groups = std::vector<std::vector<std::string>>;
  // Rows come before size here, the reverse of CompactionCandidate, so that cases about rows can
  // leave the size out.
  const auto file = [](const char* name, std::uint64_t rows, std::uint64_t size = 4000) {
    return CompactionCandidate{name, size, rows};
  };
  std::vector<CompactionCandidate> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(file(part(i).name.c_str(), 6));
  // The tenth is inclusive: big with 100,000 rows stays out beside 12 rows and joins at exactly
  // 10,000. With a, m, y and z the check starts at z, where 60,606 smaller rows exceed 6,000, so
  // everything below goes along; starting from a would have stopped at m, since 6 is less than 60.
  // In the next case z fails with 612 rows against 10,000, m fails with 12 against 60, and a and b
  // remain.
  const struct {
    const char* name;
    std::vector<CompactionCandidate> files;
    Groups groups;
  } cases[] = {
      {"few rows beside a large file merge among themselves",
       {file("big", 100'000), file("a", 6), file("b", 6)},
       {{"a", "b"}}},
      {"a tenth of its rows more: the large one too",
       {file("big", 100'000), file("a", 5'000), file("b", 5'000)},
       {{"a", "b", "big"}}},
      {"one small file beside a large one: nothing", {file("big", 100'000), file("a", 6)}, {}},
      {"growing files each worth it",
       {file("c", 1'100), file("a", 10), file("b", 100)},
       {{"a", "b", "c"}}},
      {"a single file: nothing", {file("a", 6)}, {}},
      {"a gap between sizes does not stop it",
       {file("a", 6), file("m", 600), file("y", 60'000), file("z", 60'000)},
       {{"a", "m", "y", "z"}}},
      {"from the largest down",
       {file("a", 6), file("b", 6), file("m", 600), file("z", 100'000)},
       {{"a", "b"}}},
      {"at most kMaxFanIn a group", hundred, {{}, {}}},
      {"at most twice kSettledBytes a group beyond two",
       {file("a", 1, kSettledBytes - 1), file("b", 1, kSettledBytes - 1),
        file("c", 1, kSettledBytes - 1), file("d", 1, 100)},
       {{"a", "b"}, {"c", "d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Groups groups = plan_compaction(c.files);
    ASSERT_EQ(groups.size(), c.groups.size());
    // The case with a hundred files lists two empty groups just for their count. Its sizes are
    // checked here instead: the first group is filled to kMaxFanIn and the second takes the rest.
    // The branch goes by the number of files, so another case with exactly 100 would land here
    // too.
    if (c.files.size() == 100) {
      EXPECT_EQ(groups[0].size(), kMaxFanIn);
      EXPECT_EQ(groups[1].size(), 100 - kMaxFanIn);
      continue;
    }
    EXPECT_EQ(groups, c.groups);
  }
}

TEST(MergePlan, MaintenanceIsDueForMergesMarkersAndOldTemporaryFiles) {
  constexpr std::int64_t kNow = 1797328800000000;
  // One second old: a call may still be writing it, so it must not make maintenance due.
  const PartitionFile young_temporary{".part-a.parquet.tmp", StoreFileKind::kPartTemporary, 0, 1,
                                      kNow - 1000000};
  // One microsecond past the limit is enough to be due.
  const PartitionFile old_temporary{".part-a.parquet.tmp", StoreFileKind::kPartTemporary, 0, 1,
                                    kNow - kStaleTemporaryMicros - 1};
  // Markers, merge temporaries and replaced files are due at age zero, without the waiting time of
  // a part's temporary file.
  const PartitionFile marker{".merged-t1-a-0.parquet.merging", StoreFileKind::kMergeMarker, 0, 0,
                             kNow};
  const PartitionFile merge_temporary{".merged-t1-a-0.parquet.tmp", StoreFileKind::kMergeTemporary,
                                      0, 0, kNow};
  EXPECT_FALSE(needs_maintenance(parts(kFanIn - 1), MergeMode::kTiered, kNow));
  EXPECT_TRUE(needs_maintenance(parts(kFanIn), MergeMode::kTiered, kNow));
  EXPECT_FALSE(needs_maintenance(plus(parts(1), {young_temporary}), MergeMode::kTiered, kNow));
  EXPECT_TRUE(needs_maintenance(plus(parts(1), {old_temporary}), MergeMode::kTiered, kNow));
  EXPECT_TRUE(needs_maintenance({marker}, MergeMode::kTiered, kNow));
  EXPECT_TRUE(needs_maintenance({merge_temporary}, MergeMode::kTiered, kNow));
  const PartitionFile replaced{".part-a.parquet.replaced", StoreFileKind::kReplaced, 0, 1, kNow};
  EXPECT_TRUE(needs_maintenance({replaced}, MergeMode::kTiered, kNow));
}

}  // namespace
}  // namespace qv::tessary
