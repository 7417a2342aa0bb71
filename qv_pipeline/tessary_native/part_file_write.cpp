#include "tessary_native/part_file_write.h"

#include <atomic>

#include "platform/files.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/store_paths.h"

namespace qv::tessary {
namespace {

// A name can only be taken by another process writing the same pipeline in
// the same microsecond; a few further sequence numbers settle that.
constexpr int kNameAttempts = 16;

std::atomic<std::uint64_t> g_next_sequence{1};

std::uint64_t next_sequence() { return g_next_sequence.fetch_add(1, std::memory_order_relaxed); }

// Removes the temporary file on every way out, the thrown ones included,
// unless the file has taken its final name. Closes the handle if still open.
struct TemporaryFile {
  OutputFile file;
  bool created = false;
  bool renamed = false;

  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (file.handle >= 0) (void)close_file(file);
    if (created && !renamed) (void)remove_file(file.path);
  }
};

std::expected<void, std::string> write_temporary(TemporaryFile& temp, const std::string& path,
                                                 std::span<const std::uint8_t> bytes) {
  auto created = create_new_file(path);
  if (!created) return std::unexpected(std::move(created.error()));
  temp.file = std::move(*created);
  temp.created = true;
  if (auto written = write_all(temp.file, bytes); !written) return written;
  if (auto synced = sync_file(temp.file); !synced) return synced;
  return close_file(temp.file);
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
      temp.renamed = true;
      return path;
    }
    name = part_file_name(micros, next_sequence());
  }
  return std::unexpected("cannot find a free file name in '" + directory + "' after " +
                         std::to_string(kNameAttempts) + " attempts");
}

}  // namespace

std::expected<std::string, std::string> write_part_file(const std::string& directory,
                                                        std::int64_t micros,
                                                        std::span<const std::uint8_t> bytes) {
  if (auto made = make_directories(directory); !made) return std::unexpected(made.error());
  const std::string name = part_file_name(micros, next_sequence());
  TemporaryFile temp;
  if (auto written = write_temporary(temp, join_path(directory, temporary_file_name(name)), bytes);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto final_path = claim_final_name(temp, directory, micros, name);
  if (!final_path) return final_path;
  // Until the directory is on disk the new name may vanish in a crash; a
  // caller told "failed" must not find the file later, so take it back.
  if (auto synced = sync_directory(directory); !synced) {
    std::string message = synced.error();
    if (auto removed = remove_file(*final_path); !removed) message += "; " + removed.error();
    return std::unexpected(std::move(message));
  }
  return final_path;
}

}  // namespace qv::tessary
