// Merging a partition's files: the output is whole, sorted and lists what it
// replaced, the inputs are gone, unreadable inputs stay untouched, and files
// of earlier versions merge like new ones.

#include "tessary_native/partition_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/test_support.h"
#include "tessary_native/compaction.h"
#include "tessary_native/merge_inputs.h"
#include "tessary_native/page_compression.h"
#include "tessary_native/parquet_reader.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/tessary_support.h"

namespace qv::test {
namespace {

// Runs real merges on stores in scratch directories and checks what is left on disk. Calls are
// written into one day's partition, then merged through merge_files, through compact_partition or
// by the writing call itself, and read back with read_store or call_census. A call stores six
// rows, so expected row counts are multiples of 6, and rows and calls counted together expose a
// lost or doubled input. Names are listed anew after each merge, because a merge replaces the
// files an earlier listing named.
std::vector<std::string> names_in(const std::filesystem::path& partition) {
  std::vector<std::string> names;
  for (const auto& file : parquet_files_under(partition)) names.push_back(file.filename().string());
  return names;
}

void write_calls(const std::string& ws, long long first, long long count, bool merge = false) {
  // Call numbers run from first to first + count - 1 and must not overlap between writes, or a
  // census would count a call twice. Without merge each call leaves its own part file.
  for (long long call = first; call < first + count; ++call) {
    StoreCall written = write_call(ws, call, merge);
    // A failure ends this helper, not the test that called it; the counts checked afterwards then
    // fall short.
    ASSERT_EQ(written.rc, 1) << written.error;
  }
}

TEST(PartitionMerge, CallsMergeIntoOneSortedFileThatListsThem) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  // Exactly kFanIn calls, the fewest whose merged file reaches tier 1.
  constexpr std::size_t kCalls = tessary::kFanIn;
  write_calls(ws, 0, kCalls);
  const auto partition = day_partition(ws);
  const std::vector<std::string> inputs = names_in(partition);
  ASSERT_EQ(inputs.size(), kCalls);

  auto merged = tessary::merge_files(partition.string(), inputs);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->rows, 6 * kCalls);
  EXPECT_EQ(merged->merged, inputs);
  EXPECT_TRUE(merged->left_out.empty());
  // The name is compared up to the number at its end, which differs from merge to merge.
  EXPECT_EQ(merged->output.rfind("merged-t1-20261215T000000.000000Z-", 0), 0u) << merged->output;
  EXPECT_EQ(names_in(partition), std::vector<std::string>{merged->output});
  EXPECT_TRUE(leftovers(partition).empty());

  const std::vector<StoredRow> rows = read_store(partition);
  ASSERT_EQ(rows.size(), 6 * kCalls);
  // The same order the footer declares as name,run_time below: rows of one name lie together, the
  // earliest run first. The front row is therefore the "call" row of call 0.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const StoredRow& a, const StoredRow& b) {
    return a.name != b.name ? a.name < b.name : a.run_time < b.run_time;
  }));
  EXPECT_EQ(rows.front().name, "call");
  EXPECT_EQ(rows.front().value, 0.0);

  // The list is read back from the merged file itself, so the record of what it replaced outlasts
  // the inputs.
  auto replaced = tessary::replaced_inputs((partition / merged->output).string());
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(*replaced, inputs);
  auto source = tessary::open_parquet((partition / merged->output).string());
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(tessary::key_value(source->footer, tessary::kCallsKey), std::to_string(kCalls));
  EXPECT_EQ(tessary::key_value(source->footer, tessary::kSortKey), "name,run_time");
  tessary::close_parquet(*source);
}

TEST(PartitionMerge, TiersGrowWithTheCallsTheyHold) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  // With a fan-in of 10 these are 100 calls: every tenth one completes a tier-1 file. The last
  // call completes the tenth such file, so it must carry out the tier-2 merge as well for a single
  // file to remain.
  constexpr std::size_t kCalls = tessary::kFanIn * tessary::kFanIn;
  write_calls(ws, 0, kCalls, true);
  // kFanIn tier-1 merges, then one of tier 2.
  const std::vector<std::string> names = names_in(day_partition(ws));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("merged-t2-", 0), 0u) << names[0];
  CallCensus census = call_census(day_partition(ws));
  EXPECT_EQ(census.calls.size(), kCalls);
  EXPECT_EQ(census.rows, 6 * kCalls);
}

TEST(PartitionMerge, FilesOfVersionOneZeroMerge) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  write_calls(ws, 0, 2);
  const auto partition = day_partition(ws);
  // The fixture is picked by the page codec in use, zstd or uncompressed.
  const std::string old_file =
      tessary::page_codec() == tessary::Codec::kZstd ? "zstd.parquet" : "uncompressed.parquet";
  const std::filesystem::path fixtures =
      std::filesystem::path(QV_TEST_SOURCE_DIR) / "tessary_native" / "data" / "written_by_1_0";
  // The copy gets an ordinary part name, which is what lets compaction take it as an input.
  std::filesystem::copy_file(fixtures / old_file,
                             partition / "part-20261215T100000.000000Z-000001.parquet");
  auto report =
      tessary::compact_partition(partition.string(), {tessary::MergeMode::kEverything, {}});
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->files_merged, 3u);
  // The fixture holds 6 rows, the two calls written above 12.
  EXPECT_EQ(report->rows_merged, 6u + 12u);
  const std::vector<StoredRow> rows = read_store(partition);
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const StoredRow& r) { return r.name == "temp" && r.value == 21.5; }),
            1);
}

TEST(PartitionMerge, UnreadableInputsStayWhereTheyAre) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  write_calls(ws, 0, 3);
  const auto partition = day_partition(ws);
  const std::string broken = "part-20261215T000000.000000Z-999999.parquet";
  // It begins with the Parquet magic bytes but has no valid footer, so its name qualifies as an
  // input and just its content is unreadable.
  write_file(partition / broken, "PAR1 not really");
  std::vector<std::string> inputs = names_in(partition);
  ASSERT_EQ(inputs.size(), 4u);
  auto merged = tessary::merge_files(partition.string(), inputs);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  // left_out holds messages with the full path, not bare names as merged does.
  ASSERT_EQ(merged->left_out.size(), 1u);
  EXPECT_EQ(merged->left_out[0].rfind("damaged file '" + (partition / broken).string() + "'", 0),
            0u)
      << merged->left_out[0];
  EXPECT_EQ(merged->merged.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(partition / broken));
  EXPECT_EQ(names_in(partition).size(), 2u);

  // One readable input and one that is not: nothing to merge, nothing touched.
  auto nothing = tessary::merge_files(partition.string(), names_in(partition));
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  // A successful result with an empty output name means that no merge took place.
  EXPECT_TRUE(nothing->output.empty());
  EXPECT_EQ(names_in(partition).size(), 2u);
}

TEST(PartitionMerge, CompactingALargePartitionEndsWithFewFiles) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  write_calls(ws, 0, 150);  // no merging while writing: 150 part files
  const auto partition = day_partition(ws);
  auto report =
      tessary::compact_partition(partition.string(), {tessary::MergeMode::kEverything, {}});
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(names_in(partition).size(), 1u);
  CallCensus census = call_census(partition);
  EXPECT_EQ(census.calls.size(), 150u);
  for (const auto& [call, count] : census.calls) EXPECT_EQ(count, 1) << call;
  EXPECT_TRUE(leftovers(partition).empty());
  // 150 files go in three merges of at most kMaxFanIn, whose outputs then
  // merge once more: each row written twice, no more.
  EXPECT_EQ(report->outputs.size(), 4u);
  // The 150 parts plus the three intermediate files that the last merge reads. Rows count once per
  // pass, 900 in the first and 900 in the second.
  EXPECT_EQ(report->files_merged, 153u);
  EXPECT_EQ(report->rows_merged, 2 * 6 * 150u);
}

// A compaction rewrites what it finds once, and a large file only for at
// least a tenth of its size more: a compacted day that received a few calls
// since keeps its file, and the few calls merge among themselves.
TEST(PartitionMerge, ACompactedFileIsRewrittenOnlyForATenthOfItsRowsMore) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  const auto partition = day_partition(ws);
  const tessary::CompactionOptions everything{tessary::MergeMode::kEverything, {}};
  write_calls(ws, 0, 100);
  auto first = tessary::compact_partition(partition.string(), everything);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(names_in(partition).size(), 1u);
  const std::string compacted = names_in(partition).front();

  write_calls(ws, 100, 3);
  // Three calls bring 18 rows, under a tenth of the 600 in the compacted file, so they merge alone
  // and the partition ends with two files.
  auto second = tessary::compact_partition(partition.string(), everything);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->rows_merged, 6 * 3u);
  auto names = names_in(partition);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), compacted) != names.end());

  write_calls(ws, 103, 20);
  // Now 18 + 120 = 138 smaller rows exceed the 60 needed, so the compacted file joins. A total of
  // 738 merged rows for 123 calls means that one pass was enough.
  auto third = tessary::compact_partition(partition.string(), everything);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(names_in(partition).size(), 1u);
  EXPECT_EQ(third->rows_merged, 6 * 123u);
  CallCensus census = call_census(partition);
  EXPECT_EQ(census.calls.size(), 123u);
  for (const auto& [call, count] : census.calls) EXPECT_EQ(count, 1) << call;
  EXPECT_TRUE(leftovers(partition).empty());
}

// A running compaction's claim, a hidden file it holds open naming the files
// it merges, keeps the calls' tiered merges off them; once no one holds it,
// it is a dead compaction's and goes, and the files merge again. Likewise a
// merge's temporary file that a compaction holds open is not swept.
TEST(PartitionMerge, ClaimedFilesAndHeldMergeFilesAreLeftToTheirCompaction) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  const auto partition = day_partition(ws);
  write_calls(ws, 0, tessary::kFanIn);  // a full tier, not merged yet
  std::string listed;
  for (const std::string& name : names_in(partition)) listed += name + "\n";
  const std::string claim_path = (partition / tessary::claim_file_name(1)).string();
  const std::string held_path =
      (partition / ".merged-t1-20261215T000000.000000Z-00000000000000aa.parquet.tmp").string();
  // The handle stays open until the close below; that, not the file's existence, is what keeps the
  // claim alive. The list of names must be written in full before the next call looks at it.
  auto claim = tessary::create_new_file(claim_path);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  ASSERT_TRUE(
      tessary::write_all(
          *claim, std::span(reinterpret_cast<const std::uint8_t*>(listed.data()), listed.size()))
          .has_value());
  auto held = tessary::create_new_file(held_path);
  ASSERT_TRUE(held.has_value()) << held.error();

  // The partition now holds kFanIn + 1 parts, enough for a tier, but all except the new one are
  // claimed, so the call stores its rows and merges nothing.
  StoreCall beside = write_call(ws, tessary::kFanIn, true);
  ASSERT_EQ(beside.rc, 1) << beside.error;
  EXPECT_EQ(beside.status.find("; merged"), std::string::npos) << beside.status;
  EXPECT_EQ(names_in(partition).size(), std::size_t(tessary::kFanIn + 1));
  EXPECT_TRUE(std::filesystem::exists(claim_path));
  EXPECT_TRUE(std::filesystem::exists(held_path));

  // Closing leaves both files on disk, as a compaction that died would.
  ASSERT_TRUE(tessary::close_file(*claim).has_value());
  ASSERT_TRUE(tessary::close_file(*held).has_value());
  StoreCall after = write_call(ws, tessary::kFanIn + 1, true);
  ASSERT_EQ(after.rc, 1) << after.error;
  // Twelve are the kFanIn parts claimed before, here 10, and the two calls written since. The same
  // call removes the dead claim and the abandoned merge file.
  EXPECT_NE(after.status.find("; merged 12 files into "), std::string::npos) << after.status;
  EXPECT_FALSE(std::filesystem::exists(claim_path));
  EXPECT_FALSE(std::filesystem::exists(held_path));
  EXPECT_TRUE(leftovers(partition).empty());
}

}  // namespace
}  // namespace qv::test
