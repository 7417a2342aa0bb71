#include "tessary_native/part_file_write.h"

#include <atomic>
#include <cstdio>

#include "platform/files.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/store_paths.h"
#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

// A final name can only be taken by another process writing the same
// pipeline in the same microsecond; a few further sequence numbers settle
// that (kNameAttempts). Temporary names carry a number random per process,
// so they meet only by a fluke, which a few fresh numbers settle too.

std::atomic<std::uint64_t> g_next_sequence{1};

std::uint64_t next_sequence() { return g_next_sequence.fetch_add(1, std::memory_order_relaxed); }

// Removes the file on every way out, the thrown ones included, under
// whichever name it has, unless the write is kept: a caller told "failed"
// must never find the rows later. Closes the handle if still open.
struct TemporaryFile {
  OutputFile file;  // its path follows the file to its final name
  bool created = false;
  bool kept = false;

  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (file.handle.valid()) (void)close_file(file);
    if (created && !kept) (void)remove_file(file.path);
  }
};

// "part-<time>-<16 hex digits>.parquet": the sequence of the final name is
// only unique within the process, and engines started together count alike.
std::string temporary_name(std::int64_t micros) {
  char id[24];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(unique_number()));
  return temporary_file_name("part-" + compact_time_text(micros) + "-" + id + ".parquet");
}

// Creates the temporary file under a free name; the file stays open, and
// with it its ownership lock, until it has its final name, so no sweep of
// stale temporaries can take it from a writer that is merely slow.
std::expected<void, std::string> create_temporary(TemporaryFile& temp, const std::string& directory,
                                                  std::int64_t micros) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string path = join_path(directory, temporary_name(micros));
    auto created = create_file_if_free(path);
    if (!created) return std::unexpected(std::move(created.error()));
    if (!created->has_value()) continue;
    temp.file = std::move(**created);
    temp.created = true;
    return {};
  }
  return std::unexpected("cannot find a free temporary file name in '" + directory + "' after " +
                         std::to_string(kNameAttempts) + " attempts");
}

std::expected<void, std::string> write_temporary(TemporaryFile& temp, const std::string& directory,
                                                 std::int64_t micros,
                                                 std::span<const std::uint8_t> bytes) {
  if (auto created = create_temporary(temp, directory, micros); !created) return created;
  if (auto written = write_all(temp.file, bytes); !written) return written;
  return sync_file(temp.file);
}

// Gives the temporary file a free final name and returns it.
std::expected<std::string, std::string> claim_final_name(TemporaryFile& temp,
                                                         const std::string& directory,
                                                         std::int64_t micros,
                                                         std::string first_name) {
  std::string name = std::move(first_name);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string path = join_path(directory, name);
    auto outcome = rename_no_replace(temp.file.path, path);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome == RenameOutcome::kRenamed) {
      temp.file.path = path;
      return path;
    }
    // Another process's sequence counts alike, so its next numbers are
    // likely taken too: a random one of twelve digits is not.
    name = part_file_name(micros, unique_number() % 1'000'000'000'000ull);
  }
  return std::unexpected("cannot find a free file name in '" + directory + "' after " +
                         std::to_string(kNameAttempts) + " attempts");
}

}  // namespace

std::expected<std::string, std::string> write_part_file(const std::string& directory,
                                                        std::int64_t micros,
                                                        std::span<const std::uint8_t> bytes) {
  if (auto made = make_directories(directory); !made) return std::unexpected(made.error());
  TemporaryFile temp;
  if (auto written = write_temporary(temp, directory, micros, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto final_path =
      claim_final_name(temp, directory, micros, part_file_name(micros, next_sequence()));
  if (!final_path) return final_path;
  // Until the directory is on disk the new name may vanish in a crash; a
  // caller told "failed" must not find the file later, so take it back.
  auto synced = sync_directory(directory);
  auto closed = synced ? close_file(temp.file) : synced;
  if (!closed) {
    std::string message = closed.error();
    temp.kept = true;  // removed here, where its failure can be told
    if (auto removed = remove_file(*final_path); !removed) message += "; " + removed.error();
    return std::unexpected(std::move(message));
  }
  temp.kept = true;
  return final_path;
}

}  // namespace qv::tessary
