// qv-tessary verify: reads every file whole and names the damaged ones.

#include <ostream>

#include "tessary_native/store_paths.h"
#include "tessary_tool/file_verify.h"
#include "tessary_tool/store_inventory.h"
#include "tessary_tool/tool.h"

namespace qv::tessary_tool {

// Goes through the inventory pipeline by pipeline and partition by partition, and keeps going
// after a damaged file, so one run names every damaged file in the inventory. A scan that fails
// ends the command before anything is counted.
int run_verify(const ToolOptions& options, ToolStreams& streams) {
  auto inventory = scan_store(options.workspace, {options.pipeline_id, std::nullopt, false});
  if (!inventory) {
    streams.err << "qv-tessary verify: " << tessary::shown_text(inventory.error()) << '\n';
    return kExitFailed;
  }
  std::size_t files = 0, damaged = 0, partitions = 0, unfinished = 0;
  std::uint64_t rows = 0;
  for (const InventoryPipeline& pipeline : inventory->pipelines) {
    for (const InventoryPartition& partition : pipeline.partitions) {
      ++partitions;
      if (partition.unfinished_merges > 0) {
        ++unfinished;
        streams.out << "unfinished merge in " << tessary::shown_text(partition.path)
                    << ": readers may see some rows twice until 'qv-tessary compact' or the "
                       "next write finishes it\n";
      }
      for (const InventoryFile& file : partition.files) {
        ++files;
        auto verified = verify_file(file.path);
        if (verified) {
          // Rows are added for files that verified, so the total in the summary leaves out
          // whatever a damaged file held.
          rows += verified->rows;
          continue;
        }
        ++damaged;
        streams.out << "DAMAGED " << tessary::shown_text(verified.error()) << '\n';
      }
    }
  }
  streams.out << "verified " << files << " file(s) with " << rows << " row(s) in " << partitions
              << " partition(s): " << damaged << " damaged";
  if (unfinished > 0) streams.out << ", " << unfinished << " with an unfinished merge";
  streams.out << '\n';
  // Damaged files alone decide the exit code here. An unfinished merge is printed and counted but
  // still gives kExitOk, and so does an inventory with no files.
  return damaged == 0 ? kExitOk : kExitFailed;
}

}  // namespace qv::tessary_tool
