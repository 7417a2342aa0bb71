// qv-tessary prune: removes whole partitions older than a date.

#include <istream>
#include <ostream>

#include "platform/files.h"
#include "tessary_native/compaction.h"
#include "tessary_native/store_paths.h"
#include "tessary_tool/store_inventory.h"
#include "tessary_tool/tool.h"

namespace qv::tessary_tool {
namespace {

struct Held {
  tessary::FileLock lock;
  ~Held() { tessary::release_lock(lock); }
};

bool is_store_file(tessary::StoreFileKind kind) {
  return kind != tessary::StoreFileKind::kOther && kind != tessary::StoreFileKind::kLock;
}

// Removes the store's files under the partition's lock, then the lock file
// and the directory. Files the store did not write keep the directory.
std::expected<std::size_t, std::string> remove_partition(const std::string& path) {
  std::size_t foreign = 0;
  {
    auto lock = tessary::lock_partition(path, kPartitionLockWait);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!lock->has_value()) {
      return std::unexpected("another merge held the lock of '" + path + "' for a minute");
    }
    Held held{**lock};
    auto files = tessary::list_partition(path);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const tessary::PartitionFile& file : *files) {
      if (file.kind == tessary::StoreFileKind::kLock) continue;
      if (!is_store_file(file.kind)) {
        ++foreign;
        continue;
      }
      if (auto removed = tessary::remove_file(tessary::join_path(path, file.name)); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
  }
  if (auto removed = tessary::remove_file(tessary::join_path(path, tessary::kLockFileName));
      !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (foreign > 0) return foreign;
  if (auto removed = tessary::remove_directory(path); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return foreign;
}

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
  std::vector<const InventoryPartition*> old;
  for (const InventoryPartition& partition : pipeline.partitions) {
    if (partition.name.substr(5) < *options.before) old.push_back(&partition);
  }
  if (old.empty()) {
    streams.out << "nothing to prune: no partition of '" << tessary::shown_text(pipeline.id)
                << "' before " << *options.before << '\n';
    return kExitOk;
  }
  for (const InventoryPartition* partition : old) {
    std::uint64_t bytes = 0;
    for (const InventoryFile& file : partition->files) bytes += file.bytes;
    streams.out << tessary::shown_text(partition->path) << ": " << partition->files.size()
                << " file(s), " << bytes << " byte(s)\n";
  }
  if (!options.yes && !confirmed(streams, old.size())) {
    streams.err << "qv-tessary prune: not confirmed, nothing removed (--yes prunes without "
                   "asking)\n";
    return kExitFailed;
  }
  bool all_well = true;
  for (const InventoryPartition* partition : old) {
    auto removed = remove_partition(partition->path);
    if (!removed) {
      streams.err << "qv-tessary prune: " << tessary::shown_text(removed.error()) << '\n';
      all_well = false;
    } else if (*removed > 0) {
      streams.out << "removed the store's files of " << tessary::shown_text(partition->path)
                  << "; kept it for " << *removed << " file(s) the store did not write\n";
    } else {
      streams.out << "removed " << tessary::shown_text(partition->path) << '\n';
    }
  }
  if (auto synced = tessary::sync_directory(pipeline.path); !synced) {
    streams.err << "qv-tessary prune: " << tessary::shown_text(synced.error()) << '\n';
    all_well = false;
  }
  return all_well ? kExitOk : kExitFailed;
}

}  // namespace qv::tessary_tool
