/*
 * Walks a workspace two directory levels down, pipelines and then date partitions, and sorts the
 * entries of each partition into data files, temporaries and merge markers. scan_store picks the
 * pipelines, scan_pipeline the partitions, and scan_partition classifies the entries, opening
 * footers only on request. A directory that cannot be listed ends the whole scan with its error
 * and no partial result, while an unreadable footer is noted on its file and the scan goes on.
 * Names are sorted at each level, so the result does not depend on listing order.
 */
#include "tessary_tool/store_inventory.h"

#include <algorithm>

#include "platform/files.h"
#include "tessary_native/parquet_reader.h"
#include "tessary_native/store_paths.h"
#include "tessary_tool/tool_command_line.h"

namespace qv::tessary_tool {
namespace {

using tessary::StoreFileKind;

template <typename T>
void sort_by_name(std::vector<T>& items, std::string T::*key) {
  std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return a.*key < b.*key; });
}

std::expected<std::vector<std::string>, std::string> subdirectories(const std::string& path) {
  auto entries = tessary::list_directory(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  for (const tessary::DirectoryEntry& entry : *entries) {
    if (entry.kind == tessary::EntryKind::kDirectory) names.push_back(entry.name);
  }
  // Plain text order is also date order for partitions, because their names have a fixed width:
  // "date=2024-09-30" comes before "date=2024-10-01".
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves `rows` empty on failure and puts the reason in `error`, so an unreadable file stays
// distinct from one with 0 rows.
void read_rows(InventoryFile& file) {
  auto source = tessary::open_parquet(file.path);
  if (!source) {
    file.error = source.error();
    return;
  }
  file.rows = static_cast<std::uint64_t>(source->footer.num_rows);
  tessary::close_parquet(*source);
}

std::expected<InventoryPartition, std::string> scan_partition(const std::string& path,
                                                              const std::string& name,
                                                              bool with_rows) {
  InventoryPartition partition{name, path, {}, 0, 0};
  auto entries = tessary::list_directory(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const tessary::PartitionFile& file : tessary::classify_all(*entries)) {
    switch (file.kind) {
      case StoreFileKind::kPart:
      case StoreFileKind::kMerged: {
        InventoryFile item{file.name,    tessary::join_path(path, file.name),
                           file.kind,    file.tier,
                           file.size,    std::nullopt,
                           std::string()};
        if (with_rows) read_rows(item);
        partition.files.push_back(std::move(item));
        break;
      }
      // Temporaries and markers are only counted; `files` holds nothing but parts and merged
      // files, so sums over it leave unfinished work out.
      case StoreFileKind::kPartTemporary:
      case StoreFileKind::kMergeTemporary:
        ++partition.temporary_files;
        break;
      case StoreFileKind::kMergeMarker:
        ++partition.unfinished_merges;
        break;
      default:
        break;
    }
  }
  sort_by_name(partition.files, &InventoryFile::name);
  return partition;
}

std::expected<InventoryPipeline, std::string> scan_pipeline(const std::string& workspace,
                                                            const std::string& id,
                                                            const ScanOptions& options) {
  InventoryPipeline pipeline{id, tessary::join_path(workspace, id), {}};
  auto names = subdirectories(pipeline.path);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    if (!is_partition_name(name)) continue;
    // A date no directory matches is not an error: the pipeline is returned with no partitions.
    if (options.partition && name != *options.partition) continue;
    auto partition =
        scan_partition(tessary::join_path(pipeline.path, name), name, options.read_rows);
    if (!partition) return std::unexpected(std::move(partition.error()));
    pipeline.partitions.push_back(std::move(*partition));
  }
  return pipeline;
}

}  // namespace

// The prefix test runs first, so substr(5) cannot go past the end. is_date wants exactly ten
// characters, which refuses "date=2024-01-05.bak" as well as "date=2024-02-30".
bool is_partition_name(const std::string& name) {
  return name.starts_with("date=") && is_date(std::string_view(name).substr(5));
}

std::expected<Inventory, std::string> scan_store(const std::string& workspace,
                                                 const ScanOptions& options) {
  auto ids = subdirectories(workspace);
  if (!ids) return std::unexpected(std::move(ids.error()));
  Inventory inventory;
  // Checked before the loop, which would otherwise skip every directory and return an empty
  // inventory for a mistyped id.
  if (options.pipeline_id &&
      std::find(ids->begin(), ids->end(), *options.pipeline_id) == ids->end()) {
    return std::unexpected("no pipeline '" + *options.pipeline_id + "' in workspace '" + workspace +
                           "'");
  }
  for (const std::string& id : *ids) {
    if (options.pipeline_id && id != *options.pipeline_id) continue;
    // Directories that cannot be pipeline ids were not made by the store.
    if (!tessary::check_pipeline_id(id)) continue;
    auto pipeline = scan_pipeline(workspace, id, options);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    inventory.pipelines.push_back(std::move(*pipeline));
  }
  return inventory;
}

}  // namespace qv::tessary_tool
