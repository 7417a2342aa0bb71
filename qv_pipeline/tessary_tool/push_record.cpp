/*
 * Writes, reads and removes the JSON files that tell a later push a file's checksum and tell
 * pruning that a file may be deleted. Reader and writer build their paths with the same two
 * helpers, so they always meet at the same name. Reading turns every failure into "no record",
 * which costs only another look at the file and the bucket, while writing and removing report
 * theirs. The functions do not take the push lock themselves: whoever writes must hold the one
 * from lock_pushes, because the temporary name is fixed.
 */
#include "tessary_tool/push_record.h"

#include <nlohmann/json.hpp>

#include "tessary_native/partition_files.h"

namespace qv::tessary_tool {
namespace {

std::string records_of(const std::string& pipeline_path, const std::string& partition) {
  return tessary::join_path(tessary::join_path(pipeline_path, kPushRecordDirectory), partition);
}

// The full name is kept, so "a.parquet" is recorded in "a.parquet.json" and files that differ only
// in their extension do not share a record.
std::string record_name(const std::string& file_name) { return file_name + ".json"; }

}  // namespace

std::optional<PushRecord> read_push_record(const std::string& pipeline_path,
                                           const std::string& partition,
                                           const std::string& file_name) {
  const std::string path =
      tessary::join_path(records_of(pipeline_path, partition), record_name(file_name));
  auto file = tessary::open_for_reading(path);
  if (!file) return std::nullopt;
  auto bytes = tessary::read_at(*file, 0, static_cast<std::size_t>(file->size));
  // Released before the result is looked at, so that both ways out leave the file closed.
  file->handle.reset();
  if (!bytes) return std::nullopt;
  // The JSON library reports malformed text by throwing: such a record is none.
  try {
    // A missing member and a member of the wrong type throw as well, from at and get, so a record
    // is returned complete or not at all.
    const auto json = nlohmann::json::parse(bytes->begin(), bytes->end());
    PushRecord record;
    record.url = json.at("url").get<std::string>();
    record.endpoint = json.at("endpoint").get<std::string>();
    record.bytes = json.at("bytes").get<std::uint64_t>();
    record.etag = json.at("etag").get<std::string>();
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::expected<void, std::string> write_push_record(const std::string& pipeline_path,
                                                   const std::string& partition,
                                                   const std::string& file_name,
                                                   const PushRecord& record) {
  const std::string directory = records_of(pipeline_path, partition);
  if (auto made = tessary::make_directories(directory); !made) return made;
  const std::string final_path = tessary::join_path(directory, record_name(file_name));
  // In the same directory as the final name, so that the rename stays within one file system.
  const std::string temporary =
      tessary::join_path(directory, "." + record_name(file_name) + ".tmp");
  const std::string text = nlohmann::json{{"url", record.url},
                                          {"endpoint", record.endpoint},
                                          {"bytes", record.bytes},
                                          {"etag", record.etag}}
                               .dump() +
                           "\n";
  // A temporary left by a crash is ours (pushes of a pipeline hold its lock).
  if (auto removed = tessary::remove_file(temporary); !removed) return removed;
  auto out = tessary::create_new_file(temporary);
  if (!out) return std::unexpected(std::move(out.error()));
  auto written = tessary::write_all(
      *out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Flushed before the rename; otherwise a crash could leave the final name on content that never
  // reached the disk.
  if (written) written = tessary::sync_file(*out);
  // Closed even when writing failed. The writing error, being the earlier one, is reported first.
  auto closed = tessary::close_file(*out);
  if (!written) return written;
  if (!closed) return closed;
  // An older record (another destination) gives way; without one for a
  // moment the file only counts as not known to be pushed.
  if (auto removed = tessary::remove_file(final_path); !removed) return removed;
  // This rename does not replace, which is why the old record was removed first. The name can be
  // taken only if something created it in between.
  auto renamed = tessary::rename_no_replace(temporary, final_path);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  if (*renamed == tessary::RenameOutcome::kTargetExists) {
    return std::unexpected("could not record '" + final_path + "': the name is taken");
  }
  // Makes the new name itself last through a crash; flushing the file covered only its content.
  return tessary::sync_directory(directory);
}

std::expected<void, std::string> remove_push_records(const std::string& pipeline_path,
                                                     const std::string& partition) {
  const std::string directory = records_of(pipeline_path, partition);
  auto entries = tessary::list_directory(directory);
  if (!entries) return {};  // no records
  for (const tessary::DirectoryEntry& entry : *entries) {
    if (entry.kind != tessary::EntryKind::kFile) continue;
    if (auto removed = tessary::remove_file(tessary::join_path(directory, entry.name)); !removed) {
      return removed;
    }
  }
  // Comes after the files inside. The push lock's file lies one level higher and is not touched.
  return tessary::remove_directory(directory);
}

std::expected<std::optional<tessary::FileLock>, std::string> lock_pushes(
    const std::string& pipeline_path) {
  // The directory has to exist before a lock file can be created in it, and on a pipeline's first
  // push it does not.
  const std::string directory = tessary::join_path(pipeline_path, kPushRecordDirectory);
  if (auto made = tessary::make_directories(directory); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return tessary::try_lock_file(tessary::join_path(directory, ".push.lock"));
}

}  // namespace qv::tessary_tool
