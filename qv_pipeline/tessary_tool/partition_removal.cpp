/*
 * Empties a partition in two stages. Inside the inner block, with the merge lock held, the
 * directory is listed, the listing is shown to the veto and the store's files are removed. After
 * the block the lock file goes, then the directory. A failing step returns its error at once, and
 * files removed before it stay removed.
 */
#include "tessary_tool/partition_removal.h"

#include "platform/files.h"
#include "tessary_native/compaction.h"
#include "tessary_tool/tool.h"

namespace qv::tessary_tool {
namespace {

bool is_store_file(tessary::StoreFileKind kind) {
  return kind != tessary::StoreFileKind::kOther && kind != tessary::StoreFileKind::kLock;
}

}  // namespace

std::expected<RemovalOutcome, std::string> remove_partition(const std::string& path,
                                                            const RemovalVeto& veto) {
  RemovalOutcome outcome;
  {
    auto lock = tessary::lock_partition(path, kPartitionLockWait);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // A result without a lock inside means the wait ran out, unlike the error above.
    if (!lock->has_value()) {
      return std::unexpected("another merge held the lock of '" + path + "' for a minute");
    }
    // Held until the end of this block, the removals done.
    auto files = tessary::list_partition(path);
    if (!files) return std::unexpected(std::move(files.error()));
    if (veto) {
      outcome.kept_because = veto(*files);
      if (outcome.kept_because) return outcome;
    }
    for (const tessary::PartitionFile& file : *files) {
      // This is the lock being held, so it is removed only after the block has released it.
      if (file.kind == tessary::StoreFileKind::kLock) continue;
      if (!is_store_file(file.kind)) {
        ++outcome.foreign_files;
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
  // The directory is not empty then; the count tells the caller why it stayed.
  if (outcome.foreign_files > 0) return outcome;
  if (auto removed = tessary::remove_directory(path); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return outcome;
}

}  // namespace qv::tessary_tool
