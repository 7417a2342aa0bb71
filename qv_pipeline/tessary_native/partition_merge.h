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
  std::uint64_t bytes = 0;  // the merged file's size
};

// For a merge made without the partition's lock (qv-tessary compact, so
// that the engines' own merges go on meanwhile): the lock is taken only for
// steps 2 to 5, and the temporary file stays open until it is named, which
// tells recovery it belongs to a living merge.
class NamingGuard {
 public:
  virtual ~NamingGuard() = default;
  // Takes the partition's lock for naming `output` and checks that the
  // inputs are all still there; a failure leaves the lock free.
  [[nodiscard]] virtual std::expected<void, std::string> lock_for_naming(
      const std::string& output, const std::vector<std::string>& inputs) = 0;
  // Takes the partition's lock while the merge creates its file: a sweep
  // must not find the file in the instant before its creator holds it.
  // A failure leaves the lock free.
  [[nodiscard]] virtual std::expected<void, std::string> lock_for_creating() = 0;
  // Releases the lock taken by either call above.
  virtual void unlock() noexcept = 0;
};

// Merges the named files of the directory. Without a guard the caller holds
// the partition's merge lock; with one, the guard takes it. Unreadable
// inputs are left in place and out of the merge; fewer than two readable
// inputs merge nothing (output empty).
[[nodiscard]] std::expected<MergeResult, std::string> merge_files(
    const std::string& directory, const std::vector<std::string>& inputs,
    NamingGuard* guard = nullptr);

// The input names a merged file records; a name that is not a plain part or
// merged file name is refused (the message says which).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> replaced_inputs(
    const std::string& merged_path);

}  // namespace qv::tessary
