#pragma once

// Removing a whole partition: the store's files under the partition's merge
// lock, then the lock file and the directory. Files the store did not write
// keep the directory.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessary_native/partition_files.h"

namespace qv::tessary_tool {

// Why a partition must stay, judged from its listing under the lock; nothing
// lets the removal go ahead.
using RemovalVeto =
    std::function<std::optional<std::string>(const std::vector<tessary::PartitionFile>&)>;

struct RemovalOutcome {
  std::size_t foreign_files = 0;            // files the store did not write, left in place
  std::optional<std::string> kept_because;  // the veto's reason: nothing removed
};

[[nodiscard]] std::expected<RemovalOutcome, std::string> remove_partition(
    const std::string& path, const RemovalVeto& veto = {});

}  // namespace qv::tessary_tool
