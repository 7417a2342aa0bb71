// qv-tessary compact: merges each partition's files as far as they go, with
// the library's own merging code.

#include <ostream>

#include "tessary_native/compaction.h"
#include "tessary_native/store_paths.h"
#include "tessary_tool/store_inventory.h"
#include "tessary_tool/tool.h"

namespace qv::tessary_tool {
namespace {

// Each part begins with "; " so the result can follow either summary line in compact_one; with
// nothing recovered it is empty and the line stays as it is.
std::string recovery_text(const tessary::RecoveryReport& recovery) {
  std::string text;
  if (recovery.merges_finished > 0) {
    text += "; finished " + std::to_string(recovery.merges_finished) + " interrupted merge(s)";
  }
  if (recovery.temporaries_removed > 0) {
    text += "; removed " + std::to_string(recovery.temporaries_removed) + " temporary file(s)";
  }
  return text;
}

// Returns whether the partition was compacted without a problem.
bool compact_one(const InventoryPipeline& pipeline, const InventoryPartition& partition,
                 ToolStreams& streams) {
  const std::string label = tessary::shown_text(pipeline.id) + "/" + partition.name;
  // The busy message below spells out the lock wait as a minute, so it has to change together with
  // kPartitionLockWait.
  auto report = tessary::compact_partition(
      partition.path,
      tessary::CompactionOptions{tessary::MergeMode::kEverything, kPartitionLockWait});
  if (!report) {
    streams.err << "qv-tessary compact: " << label << ": " << tessary::shown_text(report.error())
                << '\n';
    return false;
  }
  // A busy lock arrives in a successful report, not as an error. It has to be tested before the
  // outputs, or a report without outputs would read as "nothing to merge".
  if (report->lock_busy) {
    streams.err << "qv-tessary compact: " << label
                << ": another merge held the partition's lock for a minute; try again later\n";
    return false;
  }
  if (report->outputs.empty()) {
    streams.out << label << ": nothing to merge" << recovery_text(report->recovery) << '\n';
  } else {
    streams.out << label << ": merged " << report->files_merged << " files into "
                << report->outputs.size() << " (" << report->rows_merged << " rows)"
                << recovery_text(report->recovery) << '\n';
  }
  // Files left out do not undo the merge: the summary has already gone to out, the reasons go to
  // err, and the partition still counts as not compacted cleanly.
  for (const std::string& reason : report->left_out) {
    streams.err << "qv-tessary compact: " << label << ": left out " << tessary::shown_text(reason)
                << '\n';
  }
  return report->left_out.empty();
}

}  // namespace

// A failed scan ends the command at once, but a partition with a problem does not stop the ones
// after it; it only turns the exit code into kExitFailed.
int run_compact(const ToolOptions& options, ToolStreams& streams) {
  auto inventory = scan_store(options.workspace, {options.pipeline_id, options.partition, false});
  if (!inventory) {
    streams.err << "qv-tessary compact: " << tessary::shown_text(inventory.error()) << '\n';
    return kExitFailed;
  }
  bool all_well = true;
  std::size_t partitions = 0;
  for (const InventoryPipeline& pipeline : inventory->pipelines) {
    for (const InventoryPartition& partition : pipeline.partitions) {
      ++partitions;
      if (!compact_one(pipeline, partition, streams)) all_well = false;
    }
  }
  // Finding nothing to compact is no failure: all_well is still true, so the exit code is kExitOk.
  if (partitions == 0) streams.out << "no partitions to compact\n";
  return all_well ? kExitOk : kExitFailed;
}

}  // namespace qv::tessary_tool
