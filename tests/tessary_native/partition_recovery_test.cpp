// What a crash leaves in a partition, state by state, and how recovery
// finishes it: in the end every call's rows exist exactly once and nothing
// of the store's bookkeeping is left.

#include "tessary_native/partition_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/test_support.h"
#include "tessary_native/compaction.h"
#include "tessary_native/merge_inputs.h"
#include "tessary_native/parquet_file.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/partition_merge.h"
#include "tessary_native/store_paths.h"
#include "tessary_native/tessary_support.h"
#include "tessary_native/time_text.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A partition after a finished merge of eight calls, with the inputs' bytes
// kept so that states before their removal can be rebuilt.
struct MergedPartition {
  // Declared first, so it is ready before the constructor body uses it and is destroyed after the
  // other members.
  ScratchDir dir;
  fs::path partition;
  std::map<std::string, std::string> inputs;  // name -> bytes
  // Stays empty when the merge failed. A constructor cannot use the ASSERT macros, so each test
  // checks this name before going on.
  std::string output;

  // Writes calls 0 to 7 with merging off, so that eight separate files lie in the partition, and
  // reads their bytes before merge_files takes them away.
  MergedPartition() {
    const std::string ws = dir.file("ws");
    for (long long call = 0; call < 8; ++call) EXPECT_EQ(write_call(ws, call, false).rc, 1);
    partition = day_partition(ws);
    for (const auto& file : parquet_files_under(partition)) {
      inputs[file.filename().string()] = read_file(file);
    }
    std::vector<std::string> names;
    for (const auto& [name, bytes] : inputs) names.push_back(name);
    // The names go in sorted, as the map holds them. The text after EXPECT_TRUE is evaluated only
    // on failure, so error() is not asked of a successful result.
    auto merged = tessary::merge_files(partition.string(), names);
    EXPECT_TRUE(merged.has_value()) << merged.error();
    if (merged) output = merged->output;
  }

  // Puts back the first `count` inputs in name order. With 3, the fourth pass compares 3 with 3
  // and stops; 0 writes nothing, and 8 runs out of inputs before the comparison can match.
  void restore_inputs(std::size_t count) {
    std::size_t restored = 0;
    for (const auto& [name, bytes] : inputs) {
      if (restored++ == count) break;
      write_file(partition / name, bytes);
    }
  }
  // The first `count` inputs as renamed aside, whether or not restored.
  void set_aside(std::size_t count) {
    std::size_t moved = 0;
    for (const auto& [name, bytes] : inputs) {
      if (moved++ == count) break;
      // Removing a file that is not there does nothing, and the new file is written from the kept
      // bytes rather than renamed. That is why this works with or without restore_inputs before
      // it; called after it, it turns restored inputs into renamed ones.
      fs::remove(partition / name);
      write_file(partition / tessary::replaced_name(name), bytes);
    }
  }
  // The marker is tied to the merge by the final name in `output`, so it can be made even when no
  // file carries that name.
  void mark() { write_file(partition / tessary::merge_marker_name(output), ""); }
  // Only the file moves: `output` keeps the final name, so a later mark() still refers to the name
  // the merge was about to give.
  void unname_output() {
    fs::rename(partition / output, partition / tessary::temporary_file_name(output));
  }
};

// One row of the table: `build` turns a fresh finished merge into the state that `name` describes.
struct CrashState {
  const char* name;
  std::function<void(MergedPartition&)> build;
};

// Each state gets its own partition, which is listed, recovered and then counted, so no state sees
// what another left behind.
TEST(PartitionRecovery, EveryCrashStateEndsWithEachCallOnce) {
  const CrashState states[] = {
      {"merged file named, no input removed yet",
       [](MergedPartition& p) {
         // All 48 rows are now on disk twice, in the inputs and in the merged file; recovery has
         // to drop one set.
         p.restore_inputs(8);
         p.mark();
       }},
      {"merged file named, some inputs removed",
       [](MergedPartition& p) {
         // Three inputs of six rows each repeat 18 rows of the merged file, while the other five
         // are already gone.
         p.restore_inputs(3);
         p.mark();
       }},
      {"merged file named, inputs being renamed aside",
       [](MergedPartition& p) {
         p.restore_inputs(8);
         // Must follow restore_inputs: it takes the first three of the eight plain names away
         // again and leaves five.
         p.set_aside(3);
         p.mark();
       }},
      {"not named, yet inputs renamed aside reached the disk first",
       [](MergedPartition& p) {
         // No file here has a finished name: the rows lie only in the temporary file and the
         // renamed inputs. A recovery that simply deleted both kinds would lose all 48.
         p.unname_output();
         p.set_aside(8);
         p.mark();
       }},
      {"inputs renamed aside, their removal and the marker's cut short",
       [](MergedPartition& p) { p.set_aside(4); }},
      {"all inputs removed, marker left", [](MergedPartition& p) { p.mark(); }},
      {"marked but not yet named",
       [](MergedPartition& p) {
         // The rows are complete both in the inputs and in the temporary file, so recovery may
         // finish the merge or undo it, but must not keep both.
         p.unname_output();
         p.restore_inputs(8);
         p.mark();
       }},
      {"not named, yet some inputs' removal reached the disk first",
       [](MergedPartition& p) {
         // Three calls, 18 rows, now exist only in the temporary file, so going back to the five
         // remaining inputs would lose them.
         p.unname_output();
         p.restore_inputs(5);
         p.mark();
       }},
      {"written but never marked: an unfinished merge",
       [](MergedPartition& p) {
         // The temporary file is only moments old but must still go, unlike the fresh ".part-"
         // file that the next test expects to stay.
         p.unname_output();
         p.restore_inputs(8);
       }},
      {"a marker whose merged file was merged again later",
       [](MergedPartition& p) {
         // The marker now names a file that no longer exists. Another merged file stands in its
         // place, holding the bytes of one input only.
         fs::remove(p.partition / p.output);
         p.restore_inputs(0);
         write_file(p.partition / "merged-t2-20261215T000000.000000Z-0000000000000001.parquet",
                    p.inputs.begin()->second);
         p.mark();
       }},
  };
  for (const CrashState& state : states) {
    SCOPED_TRACE(state.name);
    MergedPartition p;
    // With an empty name, partition / output would be the directory itself, which some builders
    // rename or remove.
    ASSERT_FALSE(p.output.empty());
    state.build(p);
    // Taken after the state is built, because recovery is handed this listing.
    auto files = tessary::list_partition(p.partition.string());
    ASSERT_TRUE(files.has_value()) << files.error();
    auto recovered =
        tessary::recover_partition(p.partition.string(), *files, tessary::now_micros());
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    // front() is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(leftovers(p.partition).empty()) << leftovers(p.partition).front();
    CallCensus census = call_census(p.partition);
    // That state holds one call's six rows, so the totals below do not apply; only the clean-up is
    // checked.
    if (std::string(state.name).starts_with("a marker whose")) continue;  // a made-up file
    EXPECT_EQ(census.calls.size(), 8u);
    for (const auto& [call, count] : census.calls) EXPECT_EQ(count, 1) << "call " << call;
    // Eight calls of six rows each. The total also catches lost or doubled rows that are not
    // "call" rows.
    EXPECT_EQ(census.rows, 48u);
  }
}

// Sets three temporary files side by side: an old one nobody holds, a fresh one, and an old one
// still open. Only the first may go at once.
TEST(PartitionRecovery, AbandonedTemporaryFilesGoOnceNoWriterHoldsThem) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  ASSERT_EQ(write_call(ws, 0, false).rc, 1);
  const fs::path partition = day_partition(ws);
  const fs::path abandoned = partition / ".part-20261215T000001.000000Z-000009.parquet.tmp";
  const fs::path young = partition / ".part-20261215T000002.000000Z-000010.parquet.tmp";
  const fs::path held = partition / ".part-20261215T000003.000000Z-000011.parquet.tmp";
  write_file(abandoned, "half a file");
  write_file(young, "being written");
  // The handle stays open through the first compaction, which is what sets this file apart from
  // the abandoned one.
  auto writer = tessary::create_new_file(held.string());
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // Through the store's own call: std::filesystem cannot age a file that a
  // writer holds on Windows, where it asks for write access.
  const std::int64_t old =
      std::chrono::duration_cast<std::chrono::microseconds>(
          (std::chrono::system_clock::now() - std::chrono::minutes(5)).time_since_epoch())
          .count();
  ASSERT_TRUE(tessary::set_modified_time(abandoned.string(), old).has_value());
  // Both files get the same age, five minutes, so the open handle alone explains why one goes and
  // the other stays.
  ASSERT_TRUE(tessary::set_modified_time(held.string(), old).has_value());

  auto report = tessary::compact_partition(partition.string(), {});
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->recovery.temporaries_removed, 1u);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(young)) << "a writer may still be at it";
  EXPECT_TRUE(fs::exists(held)) << "a writer holds it open";

  // Nothing else is changed between the two runs, so the removal that follows comes from the
  // closed handle.
  ASSERT_TRUE(tessary::close_file(*writer).has_value());
  report = tessary::compact_partition(partition.string(), {});
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_FALSE(fs::exists(held)) << "its writer is gone";
  EXPECT_TRUE(fs::exists(young));
}

// With its output unreadable, a marked merge cannot be finished. Compaction has to fail and leave
// the files in place, since merging the inputs again beside that file could store rows twice.
TEST(PartitionRecovery, ADamagedMergedFileStopsMergingRatherThanDoubleRows) {
  MergedPartition p;
  ASSERT_FALSE(p.output.empty());
  p.restore_inputs(8);
  p.mark();
  write_file(p.partition / p.output, "damaged");
  auto report = tessary::compact_partition(p.partition.string(), {});
  ASSERT_FALSE(report.has_value());
  // rfind with position 0 tests for a prefix, so the reason after the path may vary.
  EXPECT_EQ(report.error().rfind("damaged file '" + (p.partition / p.output).string() + "'", 0), 0u)
      << report.error();
  // The eight inputs and the damaged file itself.
  EXPECT_EQ(parquet_files_under(p.partition).size(), 9u) << "nothing removed, nothing merged";
}

// A merged file whose record of inputs leads out of its directory.
std::string file_claiming_to_replace(const std::string& name) {
  // Builds a readable one-row file in Parquet order: magic bytes, row group, footer. Only the
  // recorded input name is out of the ordinary, so a refusal must come from that name and not from
  // a broken file.
  tessary::MeasurementTable table;
  table.run_time = kDayStart;
  table.pipeline_id = "line-1";
  table.rows = {{"x", 1.0, std::nullopt, std::nullopt, std::nullopt}};
  const tessary::RowBlock block = tessary::block_of(table);
  const std::vector<std::uint32_t> order = tessary::natural_order(block);
  std::vector<std::uint8_t> file(std::begin(tessary::kParquetMagic),
                                 std::end(tessary::kParquetMagic));
  // The last argument agrees with where the group lands: right after the four magic bytes.
  auto group = tessary::encode_row_group(block, order, true, 4);
  EXPECT_TRUE(group.has_value());
  file.insert(file.end(), group->bytes.begin(), group->bytes.end());
  tessary::FileMetadata metadata;
  metadata.num_rows = 1;
  metadata.row_groups.push_back(group->metadata);
  // The name goes into the JSON array without escaping, so callers must pass one without quotes or
  // backslashes.
  metadata.key_values = {{tessary::kReplacesKey, "[\"" + name + "\"]"}};
  const std::vector<std::uint8_t> footer = tessary::encode_footer(metadata);
  file.insert(file.end(), footer.begin(), footer.end());
  return std::string(file.begin(), file.end());
}

// From ws/line-1/date=2026-12-15 the recorded name climbs two levels to ws/victim.parquet. A real
// file waits there, so following the name would show.
TEST(PartitionRecovery, ARecordOfInputsOutsideThePartitionIsRefused) {
  ScratchDir dir;
  const fs::path partition = dir.path() / "ws" / "line-1" / "date=2026-12-15";
  const fs::path victim = dir.path() / "ws" / "victim.parquet";
  write_file(victim, "keep me");
  const std::string output = "merged-t1-20261215T000000.000000Z-0000000000000001.parquet";
  write_file(partition / output, file_claiming_to_replace("../../victim.parquet"));
  write_file(partition / tessary::merge_marker_name(output), "");
  auto report = tessary::compact_partition(partition.string(), {});
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "damaged file '" + (partition / output).string() +
                                "': it claims to replace '../../victim.parquet', which is no file "
                                "name of the store");
  EXPECT_TRUE(fs::exists(victim));
}

// Holds one partition's lock while another is locked, a call is written and a compaction is tried,
// then releases it and checks that the next write does the overdue merge.
TEST(PartitionRecovery, TheLockIsPerPartitionAndABusyOneIsLeftAlone) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  // A tier's worth of calls, not merged yet.
  constexpr long long kFull = tessary::kFanIn;
  for (long long call = 0; call < kFull; ++call) ASSERT_EQ(write_call(ws, call, false).rc, 1);
  ASSERT_EQ(write_call(ws, 0, false, "other").rc, 1);
  const fs::path partition = day_partition(ws);
  auto held = tessary::lock_partition(partition.string(), {});
  // Two layers: the outer result tells whether locking failed, the inner one whether a lock was
  // obtained.
  ASSERT_TRUE(held.has_value() && held->has_value());

  // Another partition's lock is free meanwhile.
  auto other = tessary::lock_partition(day_partition(ws, "other").string(), {});
  ASSERT_TRUE(other.has_value() && other->has_value());
  (*other)->handle.reset();

  // A write that finds a merge due but the lock taken still succeeds at once
  // and leaves the merge to the holder.
  StoreCall written = write_call(ws, kFull);
  ASSERT_EQ(written.rc, 1) << written.error;
  // The status ends after the path; a write that merged would add "; merged ..." as checked
  // further down.
  EXPECT_EQ(written.status, "wrote 6 rows to '" + written.written_path + "'");
  EXPECT_EQ(parquet_files_under(partition).size(), std::size_t(kFull + 1));
  auto busy = tessary::compact_partition(partition.string(), {});
  ASSERT_TRUE(busy.has_value());
  // A busy lock is reported as a success with this flag set, not as an error.
  EXPECT_TRUE(busy->lock_busy);

  (*held)->handle.reset();
  StoreCall merging = write_call(ws, kFull + 1);
  ASSERT_EQ(merging.rc, 1) << merging.error;
  // The first kFull calls, the one written while the lock was held, and this one make kFull + 2.
  EXPECT_NE(merging.status.find("; merged " + std::to_string(kFull + 2) + " files into '"),
            std::string::npos)
      << merging.status;
  EXPECT_EQ(parquet_files_under(partition).size(), 1u);
}

}  // namespace
}  // namespace qv::test
