#pragma once

// Which files of a partition the store will not rewrite any more, by the
// store's own merge rules: a file that reached the settled size is never
// merged again, and in a partition of a past day with no merge left to do
// (compacted, nothing interrupted, nothing being written) every file stays.
// "No merge left" is the compaction's own judgement, by rows: a compacted
// file that a few late calls cannot grow by a tenth is not rewritten, so it
// and those calls' files are settled too.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessary_native/partition_files.h"

namespace qv::tessary_tool {

// A file's row count from its footer; nothing when it cannot be read (a
// compaction leaves such a file out too).
using RowsOf = std::function<std::optional<std::uint64_t>(const tessary::PartitionFile&)>;

// The settled part and merged files of a listed partition, by name.
// `past_day`: the partition's date is before today (UTC).
[[nodiscard]] std::vector<tessary::PartitionFile> settled_files(
    const std::vector<tessary::PartitionFile>& files, bool past_day, const RowsOf& rows_of);

// Today's date "YYYY-MM-DD" in UTC.
[[nodiscard]] std::string today_utc();

}  // namespace qv::tessary_tool
