#pragma once

// Finishing what crashed writers and merges left in a partition. Call only
// while holding the partition's merge lock: then no merge is naming its
// output, so every marker belongs to one that ended early, and so does every
// merge temporary file that no living compaction holds open.
//   - a marker whose merged file exists: its listed inputs are removed;
//   - a marker whose merged file still has its temporary name: the file is
//     whole (the marker is made only after it was flushed), so it takes its
//     name and then its inputs are removed;
//   - a marker with neither: the merge had finished; the marker goes;
//   - an input renamed aside (".<input>.replaced"): it exists only once its
//     merged file is marked, and outlives its marker only once that file's
//     name is on the disk, so it always goes;
//   - a merge temporary file without a marker that no writer holds open:
//     an unfinished merge whose inputs are all still there; the file goes;
//   - a compaction's claim that no writer holds open: its compaction died;
//     the claim goes, and its files are free for merging again;
//   - a call's temporary file untouched for a minute and held by no writer:
//     its call failed or died; the file goes.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tessary_native/partition_files.h"

namespace qv::tessary {

struct RecoveryReport {
  std::size_t merges_finished = 0;      // markers acted on
  std::size_t inputs_removed = 0;       // left over from finished merges
  std::size_t temporaries_removed = 0;  // abandoned temporary files
};

[[nodiscard]] std::expected<RecoveryReport, std::string> recover_partition(
    const std::string& directory, const std::vector<PartitionFile>& files, std::int64_t now_micros);

}  // namespace qv::tessary
