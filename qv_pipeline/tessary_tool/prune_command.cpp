// qv-tessary prune: removes whole partitions older than a date.

#include <istream>
#include <ostream>

#include "platform/files.h"
#include "tessary_native/compaction.h"
#include "tessary_native/store_paths.h"
#include "tessary_tool/partition_removal.h"
#include "tessary_tool/push_record.h"
#include "tessary_tool/store_inventory.h"
#include "tessary_tool/tool.h"

namespace qv::tessary_tool {
namespace {

// End of input counts as no, and so does anything but the four spellings below, "Yes" included.
bool confirmed(ToolStreams& streams, std::size_t count) {
  streams.out << "Remove these " << count << " partition(s)? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(streams.in, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

}  // namespace

int run_prune(const ToolOptions& options, ToolStreams& streams) {
  auto inventory = scan_store(options.workspace, {options.pipeline_id, std::nullopt, false});
  if (!inventory) {
    streams.err << "qv-tessary prune: " << tessary::shown_text(inventory.error()) << '\n';
    return kExitFailed;
  }
  const InventoryPipeline& pipeline = inventory->pipelines.front();
  // Points into the inventory, which must stay alive and unchanged until the removals are done.
  std::vector<const InventoryPartition*> old;
  for (const InventoryPartition& partition : pipeline.partitions) {
    // Skips the five characters of "date=" and compares the rest as text, which for YYYY-MM-DD is
    // the order of time: with 2026-12-15 given, date=2026-12-14 goes and date=2026-12-15 stays.
    // The before option must be set.
    if (partition.name.substr(5) < *options.before) old.push_back(&partition);
  }
  if (old.empty()) {
    streams.out << "nothing to prune: no partition of '" << tessary::shown_text(pipeline.id)
                << "' before " << *options.before << '\n';
    return kExitOk;
  }
  // Lists what would go before anything is removed, with --yes too, so the question below refers
  // to lines already shown.
  for (const InventoryPartition* partition : old) {
    std::uint64_t bytes = 0;
    for (const InventoryFile& file : partition->files) bytes += file.bytes;
    streams.out << tessary::shown_text(partition->path) << ": " << partition->files.size()
                << " file(s), " << bytes << " byte(s)\n";
  }
  // With --yes the input is not read at all.
  if (!options.yes && !confirmed(streams, old.size())) {
    streams.err << "qv-tessary prune: not confirmed, nothing removed (--yes prunes without "
                   "asking)\n";
    return kExitFailed;
  }
  // One partition's failure does not stop the others; it is remembered here for the exit code.
  bool all_well = true;
  for (const InventoryPartition* partition : old) {
    // No veto is passed, so kept_because is never set here and only errors and foreign files need
    // telling apart.
    auto removed = remove_partition(partition->path);
    if (!removed) {
      streams.err << "qv-tessary prune: " << tessary::shown_text(removed.error()) << '\n';
      all_well = false;
    } else if (removed->foreign_files > 0) {
      streams.out << "removed the store's files of " << tessary::shown_text(partition->path)
                  << "; kept it for " << removed->foreign_files
                  << " file(s) the store did not write\n";
    } else {
      streams.out << "removed " << tessary::shown_text(partition->path) << '\n';
      // What push recorded of the partition went with it.
      if (auto cleared = remove_push_records(pipeline.path, partition->name); !cleared) {
        streams.err << "qv-tessary prune: " << tessary::shown_text(cleared.error()) << '\n';
        all_well = false;
      }
    }
  }
  // Done once after the loop, since the entries of all the removed partitions were in this one
  // directory.
  if (auto synced = tessary::sync_directory(pipeline.path); !synced) {
    streams.err << "qv-tessary prune: " << tessary::shown_text(synced.error()) << '\n';
    all_well = false;
  }
  return all_well ? kExitOk : kExitFailed;
}

}  // namespace qv::tessary_tool
