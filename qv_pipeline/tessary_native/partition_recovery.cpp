/*
 * Brings a partition back to a state without half-done merges, working from a directory listing
 * taken beforehand. Markers are handled first: each one leads to its merged file being named if
 * need be, its listed inputs removed and the marker itself dropped. A last pass then deletes
 * abandoned temporary files, claims and renamed inputs. A set of the names still on disk is shared
 * by these steps and updated as files move, since the listing itself goes stale. The first failure
 * ends the run.
 */
#include "tessary_native/partition_recovery.h"

#include <set>

#include "platform/files.h"
#include "tessary_native/merge_plan.h"
#include "tessary_native/partition_merge.h"
#include "tessary_native/store_paths.h"

namespace qv::tessary {
namespace {

// Removes the merged file's listed inputs that are still there.
std::expected<void, std::string> remove_replaced(const std::string& directory,
                                                 const std::string& merged_name,
                                                 std::set<std::string>& present,
                                                 RecoveryReport& report) {
  auto inputs = replaced_inputs(join_path(directory, merged_name));
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  for (const std::string& name : *inputs) {
    if (!present.contains(name) || name == merged_name) continue;
    if (auto removed = remove_file(join_path(directory, name)); !removed) return removed;
    present.erase(name);
    ++report.inputs_removed;
  }
  // Flushed even when nothing was removed, as this also covers a rename just made by finish_merge.
  // The marker may go only afterwards: were its removal to reach the disk first, a crash could
  // bring inputs back beside the merged file with nothing left to tell of it.
  return sync_directory(directory);
}

std::expected<void, std::string> finish_merge(const std::string& directory,
                                              const std::string& marker,
                                              const std::string& merged_name,
                                              std::set<std::string>& present,
                                              RecoveryReport& report) {
  const std::string temporary = temporary_file_name(merged_name);
  // Moving the name within the set lets a file renamed here go on to the input removal below,
  // exactly like one found already named.
  if (!present.contains(merged_name) && present.contains(temporary)) {
    auto renamed =
        rename_no_replace(join_path(directory, temporary), join_path(directory, merged_name));
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    present.erase(temporary);
    present.insert(merged_name);
  }
  if (present.contains(merged_name)) {
    if (auto removed = remove_replaced(directory, merged_name, present, report); !removed) {
      return removed;
    }
  }
  // Still in the set only when the listing held both names; the merged file wins and the temporary
  // one goes.
  if (present.contains(temporary)) {
    if (auto removed = remove_file(join_path(directory, temporary)); !removed) return removed;
  }
  ++report.merges_finished;
  // Last, so that any failure above leaves the marker for the next recovery to start again from.
  return remove_file(join_path(directory, marker));
}

}  // namespace

std::expected<RecoveryReport, std::string> recover_partition(
    const std::string& directory, const std::vector<PartitionFile>& files,
    std::int64_t now_micros) {
  RecoveryReport report;
  std::set<std::string> present;
  std::set<std::string> marked;
  for (const PartitionFile& file : files) {
    present.insert(file.name);
    if (file.kind == StoreFileKind::kMergeMarker) marked.insert(*merged_name_of_marker(file.name));
  }
  // Markers come before the clean-up because finishing a merge flushes the merged file's name to
  // disk, and only then may the renamed inputs, the other copy of its rows, be deleted.
  for (const PartitionFile& file : files) {
    if (file.kind != StoreFileKind::kMergeMarker) continue;
    auto finished =
        finish_merge(directory, file.name, *merged_name_of_marker(file.name), present, report);
    if (!finished) return std::unexpected(std::move(finished.error()));
  }
  for (const PartitionFile& file : files) {
    // A compaction writes its merge without the lock, holding the file open.
    const bool abandoned_merge = file.kind == StoreFileKind::kMergeTemporary &&
                                 !marked.contains(file.name.substr(1, file.name.size() - 5)) &&
                                 !is_owned_by_a_writer(join_path(directory, file.name));
    const bool abandoned_claim = file.kind == StoreFileKind::kClaim &&
                                 !is_owned_by_a_writer(join_path(directory, file.name));
    const bool replaced = file.kind == StoreFileKind::kReplaced;
    // A modification time in the future gives a negative age, which keeps the file.
    const bool abandoned_part = file.kind == StoreFileKind::kPartTemporary &&
                                now_micros - file.modified_micros > kStaleTemporaryMicros &&
                                !is_owned_by_a_writer(join_path(directory, file.name));
    if (!abandoned_merge && !abandoned_part && !abandoned_claim && !replaced) continue;
    if (auto removed = remove_file(join_path(directory, file.name)); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (replaced)
      ++report.inputs_removed;
    else
      ++report.temporaries_removed;
  }
  return report;
}

}  // namespace qv::tessary
