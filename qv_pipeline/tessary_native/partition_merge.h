#pragma once

// One merge of files of a partition into a new merged file, in an order that
// a crash at any point cannot turn into lost or doubled rows:
//   1. the merged rows go to a hidden temporary file, which is flushed;
//   2. an empty marker ".<output>.merging" is created and flushed, and the
//      directory too: from here on the temporary file is known to be whole;
//   3. the temporary file takes its final name (never replacing a file);
//   4. the inputs are renamed aside (".<input>.replaced"), and the directory
//      is flushed;
//   5. the renamed inputs and then the marker are removed.
// The output lists its inputs in its key-value metadata ("tessary.replaces").
// A crash before 2 leaves a temporary file without a marker: an unfinished
// merge, whose file is simply removed. A crash after 2 leaves a marker: the
// merge is finished by recovery (partition_recovery.h), which gives the
// temporary file its name if it has none yet and removes the listed inputs.
// A reader listing the directory meanwhile sees the output and some inputs
// together only between step 3 and the last rename of step 4, which follow
// each other without a flush in between. Inputs are renamed aside rather than
// removed there because removing a file can take milliseconds (freeing its
// blocks, on some disks discarding them), a rename microseconds.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qv::tessary {

struct MergeResult {
  std::string output;                 // the merged file's name
  std::vector<std::string> merged;    // inputs it replaced
  std::vector<std::string> left_out;  // inputs that could not be read, with why
  std::uint64_t rows = 0;
};

// Merges the named files of the directory. The caller holds the partition's
// merge lock. Unreadable inputs are left in place and out of the merge;
// fewer than two readable inputs merge nothing (output empty).
[[nodiscard]] std::expected<MergeResult, std::string> merge_files(
    const std::string& directory, const std::vector<std::string>& inputs);

// The input names a merged file records; a name that is not a plain part or
// merged file name is refused (the message says which).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> replaced_inputs(
    const std::string& merged_path);

}  // namespace qv::tessary
