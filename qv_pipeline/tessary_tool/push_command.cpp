// qv-tessary push: the settled files of the store into an S3 bucket, each
// under a key of its own that never changes, so a repeated or interrupted push
// overwrites rather than doubles.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "platform/files.h"
#include "platform/system.h"
#include "tessary_native/compaction.h"
#include "tessary_native/parquet_reader.h"
#include "tessary_native/store_paths.h"
#include "tessary_tool/digest.h"
#include "tessary_tool/partition_removal.h"
#include "tessary_tool/push_record.h"
#include "tessary_tool/s3_client.h"
#include "tessary_tool/s3_credentials.h"
#include "tessary_tool/settled_files.h"
#include "tessary_tool/store_inventory.h"
#include "tessary_tool/tool.h"

namespace qv::tessary_tool {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Parts of 8 MiB for files above 16 MiB: a settled file of 64 MiB goes up in
// eight parts, and a part that fails costs little to send again. The sizes
// are fixed so that the checksum of a file's object can be told in advance.
constexpr std::uint64_t kPartBytes = 8ull << 20;
// Each comparison with this limit is strict: a file of exactly 16 MiB is put whole, and one byte
// more makes three parts of 8 MiB, 8 MiB and 1 byte. part_digests, expected_etag and push_file
// must choose alike, or the checksum worked out beforehand would not match the bucket's.
constexpr std::uint64_t kMultipartAbove = 16ull << 20;
// Connections at once, as many as S3 tools commonly open.
constexpr std::size_t kUploaders = 8;

// One settled file, with what is needed to find it on both sides: pipeline_path, partition and
// name lead to its push record, path to its bytes, key to its object. settled_candidates fills it
// by position and the first five members are all strings, so a changed order would still compile
// and silently mix them up.
struct Candidate {
  std::string pipeline_path;
  std::string partition;
  std::string name;
  std::string path;
  std::string key;
  // The size as the partition listing gave it. It decides between one put and several parts, and
  // the object in the bucket must have the same size.
  std::uint64_t bytes = 0;
};

// Sums over all pipelines of one run. While files go up it is changed under SharedRun's mutex;
// pruning and the summary use it after the threads have been joined.
struct Tally {
  // In a dry run this counts the files that would go up.
  std::size_t uploaded = 0;
  std::size_t present = 0;  // already in the bucket
  std::uint64_t bytes_uploaded = 0;
  // In the order in which the threads finished, so print_summary sorts a copy. It stays empty in a
  // dry run.
  std::vector<std::pair<std::string, std::uint64_t>> uploaded_files;  // key, bytes
  Json pruned = Json::array();
};

// A progress line on a terminal, rewritten at most five times a second.
struct Progress {
  bool on_terminal = false;
  std::ostream* err = nullptr;
  std::size_t files_total = 0;
  std::uint64_t bytes_total = 0;
  std::size_t files_done = 0;
  // Bytes handed to the connections, plus the sizes of files found present. A part that is sent
  // again counts again, so this can pass bytes_total; show caps it for that reason.
  std::uint64_t bytes_done = 0;
  Clock::time_point start = Clock::now();
  Clock::time_point shown{};

  // Forcing skips the time limit but not the terminal check. During uploads the caller must hold
  // the run's mutex, since the counters are plain fields.
  void show(bool force = false) {
    if (!on_terminal) return;
    const auto now = Clock::now();
    if (!force && now - shown < std::chrono::milliseconds(200)) return;
    shown = now;
    const double seconds = std::chrono::duration<double>(now - start).count();
    char line[160];
    // The carriage return goes back to the start of the line, and the trailing blanks cover the
    // end of a longer line shown before.
    std::snprintf(line, sizeof line, "\rpush: %zu/%zu files, %.1f/%.1f MiB, %.1f MiB/s   ",
                  files_done, files_total, std::min(bytes_done, bytes_total) / 1048576.0,
                  bytes_total / 1048576.0, seconds > 0 ? bytes_done / 1048576.0 / seconds : 0.0);
    *err << line << std::flush;
  }
  // Ends the line that show keeps rewriting, so that the next message starts on a line of its own.
  void finish() {
    if (on_terminal) *err << '\n';
  }
};

// Prefix "backup", id "p1", partition "d" and name "f" give "backup/p1/d/f"; without a prefix the
// key starts at "p1". The upload and the check before pruning both build keys here, so a change
// would make every recorded file count as not pushed.
std::string key_of(const std::string& prefix, const std::string& id, const std::string& partition,
                   const std::string& name) {
  std::string key = prefix.empty() ? std::string() : prefix + "/";
  return key + id + "/" + partition + "/" + name;
}

// The MD5 of every part the file would go up in; one for a file put whole.
std::expected<std::vector<Md5>, std::string> part_digests(const std::string& path,
                                                          std::uint64_t bytes) {
  auto file = tessary::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<Md5> digests;
  // A file put whole is a single step. One of 20 MiB is cut into 8, 8 and 4 MiB, the same cuts
  // that upload_in_parts makes.
  const std::uint64_t step = bytes > kMultipartAbove ? kPartBytes : bytes;
  std::uint64_t at = 0;
  // The test comes last so that an empty file still yields one digest, that of no bytes.
  do {
    const std::size_t n = static_cast<std::size_t>(std::min(step, bytes - at));
    auto chunk = tessary::read_at(*file, at, n);
    if (!chunk) {
      file->handle.reset();
      return std::unexpected(std::move(chunk.error()));
    }
    digests.push_back(md5_of(*chunk));
    at += n;
  } while (at < bytes);
  file->handle.reset();
  return digests;
}

// Works out the ETag the bucket should report, from the local bytes alone. S3 forms the ETag of an
// object sent in parts from the digests of its parts, not from the whole content, hence the flag
// beside the digests.
std::expected<std::string, std::string> expected_etag(const Candidate& file) {
  auto digests = part_digests(file.path, file.bytes);
  if (!digests) return std::unexpected(std::move(digests.error()));
  return etag_of_parts(*digests, file.bytes > kMultipartAbove);
}

// Holds the whole file in memory, at most 16 MiB for each uploading thread. The ETag in the answer
// is not used here, because push_file asks the bucket for the object afterwards.
std::expected<void, std::string> upload_whole(S3Client& client, const S3Location& to,
                                              const Candidate& file) {
  auto input = tessary::open_for_reading(file.path);
  if (!input) return std::unexpected(std::move(input.error()));
  auto bytes = tessary::read_at(*input, 0, static_cast<std::size_t>(file.bytes));
  input->handle.reset();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto put = client.put_object(to.bucket, file.key, *bytes);
  if (!put) return std::unexpected(std::move(put.error().message));
  return {};
}

// Sends the parts one after another, holding one part in memory at a time. push_file calls it only
// above 16 MiB, so there are always at least three parts. A failure at any step after the start
// leads to the abort at the end, and the first failure is the one returned.
std::expected<void, std::string> upload_in_parts(S3Client& client, const S3Location& to,
                                                 const Candidate& file) {
  // The file is opened before the upload is started, so a file that cannot be read leaves nothing
  // unfinished in the bucket.
  auto input = tessary::open_for_reading(file.path);
  if (!input) return std::unexpected(std::move(input.error()));
  auto id = client.create_multipart_upload(to.bucket, file.key);
  if (!id) {
    input->handle.reset();
    return std::unexpected(std::move(id.error().message));
  }
  std::vector<std::string> etags;
  std::string failure;
  // A file of 64 MiB takes eight rounds, at 0, 8 and so on up to 56 MiB. The first failure ends
  // the loop.
  for (std::uint64_t at = 0; at < file.bytes && failure.empty(); at += kPartBytes) {
    const std::size_t n = static_cast<std::size_t>(std::min(kPartBytes, file.bytes - at));
    auto chunk = tessary::read_at(*input, at, n);
    if (!chunk) {
      failure = chunk.error();
      break;
    }
    // S3 numbers parts from 1. As etags grows only on success and the loop stops on failure, its
    // size plus one is the number of this part, and complete_multipart_upload can number them
    // again by position.
    auto etag =
        client.upload_part(to.bucket, file.key, *id, static_cast<int>(etags.size() + 1), *chunk);
    if (!etag)
      failure = etag.error().message;
    else
      etags.push_back(*etag);
  }
  input->handle.reset();
  if (failure.empty()) {
    // The object appears under its key only with this call; until then the parts belong to the
    // unfinished upload.
    auto completed = client.complete_multipart_upload(to.bucket, file.key, *id, etags);
    if (completed) return {};
    failure = completed.error().message;
  }
  // Best effort: what is left over is aborted by the next push anyway.
  (void)client.abort_multipart_upload(to.bucket, file.key, *id);
  return std::unexpected(failure);
}

// Whether the bucket holds the file: the same size and checksum.
std::expected<bool, std::string> bucket_holds(S3Client& client, const S3Location& to,
                                              const Candidate& file, const std::string& etag) {
  // Three results are kept apart: a failed request is an error, a missing object is false, and so
  // is an object of another size or checksum. A caller may therefore upload on false without
  // mistaking an outage for a missing file.
  auto head = client.head_object(to.bucket, file.key);
  if (!head) return std::unexpected(std::move(head.error().message));
  return head->has_value() && (*head)->size == file.bytes && (*head)->etag == etag;
}

// The key is written as it is, not percent-encoded. Push records store this text and are compared
// with it as a string, so its form must stay the same from one push to the next.
std::string url_of(const S3Location& to, const std::string& key) {
  return "s3://" + to.bucket + "/" + key;
}

// The last value is returned only in a dry run, for a file the bucket does not hold.
enum class FileOutcome { kUploaded, kPresent, kWouldUpload };

// Brings one file to the bucket and records it: find the expected checksum, ask the bucket, upload
// if needed, ask again, then write the record. The bucket is asked even when a record exists, so
// an object deleted there goes up again. The record comes last, so it never speaks of an object
// that was not checked.
std::expected<FileOutcome, std::string> push_file(S3Client& client, const S3Location& to,
                                                  const std::string& endpoint, bool dry_run,
                                                  const Candidate& file) {
  const std::string url = url_of(to, file.key);
  auto record = read_push_record(file.pipeline_path, file.partition, file.name);
  // A settled file never changes, so its recorded checksum saves reading it again.
  std::string etag;
  // Only the size is compared here, not the address: a record made for another destination still
  // tells the checksum, which depends on the content and the part sizes alone.
  if (record && record->bytes == file.bytes) {
    etag = record->etag;
  } else {
    auto computed = expected_etag(file);
    if (!computed) return std::unexpected(std::move(computed.error()));
    etag = *computed;
  }
  auto held = bucket_holds(client, to, file, etag);
  if (!held) return std::unexpected(std::move(held.error()));
  FileOutcome outcome = FileOutcome::kPresent;
  if (!*held) {
    // The dry run leaves here, before anything is sent, but after the real question to the bucket.
    if (dry_run) return FileOutcome::kWouldUpload;
    auto sent = file.bytes > kMultipartAbove ? upload_in_parts(client, to, file)
                                             : upload_whole(client, to, file);
    if (!sent) return std::unexpected(std::move(sent.error()));
    // The object is read back by its size and ETag rather than trusted from the upload's answer,
    // since pruning later deletes local files on the strength of the record.
    auto verified = bucket_holds(client, to, file, etag);
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (!*verified) {
      return std::unexpected(url + ": the uploaded object does not match '" + file.path +
                             "' in size or checksum");
    }
    outcome = FileOutcome::kUploaded;
  }
  if (dry_run) return outcome;
  // A file that was already in the bucket gets a record too, when it has none or one for another
  // address or endpoint. Without it not_all_pushed would keep its partition for ever.
  const bool recorded = record && record->url == url && record->bytes == file.bytes &&
                        record->etag == etag && record->endpoint == endpoint;
  if (!recorded) {
    auto written = write_push_record(file.pipeline_path, file.partition, file.name,
                                     PushRecord{url, endpoint, file.bytes, etag});
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return outcome;
}

// What the uploading threads share; every field under the mutex.
struct SharedRun {
  std::mutex mutex;
  // An index into the list of files; it is raised in the same locked step that reads it, so no two
  // threads take the same file.
  std::size_t next = 0;  // the next file to take
  std::string error;     // the first failure: no thread takes another file
  // These refer to the caller's objects. push_files joins its threads before it returns, so they
  // outlive each use.
  Tally& tally;
  Progress& progress;
  ToolStreams& streams;
};

// The caller must hold run.mutex, which also keeps output lines whole. A dry run's file falls
// through to the counters of an uploaded one but is not added to the list of uploaded files.
void note_outcome(SharedRun& run, const S3Location& to, const Candidate& file,
                  FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::kWouldUpload:
      run.streams.out << "would push " << tessary::shown_text(url_of(to, file.key)) << " ("
                      << file.bytes << " bytes)\n";
      [[fallthrough]];
    case FileOutcome::kUploaded:
      ++run.tally.uploaded;
      // The file's size once, however often parts of it had to be sent again.
      run.tally.bytes_uploaded += file.bytes;
      if (outcome == FileOutcome::kUploaded)
        run.tally.uploaded_files.emplace_back(file.key, file.bytes);
      break;
    case FileOutcome::kPresent:
      ++run.tally.present;
      // Nothing was sent for this file, so its bytes are added here; those of an uploaded file
      // were already counted through on_sent.
      run.progress.bytes_done += file.bytes;
      break;
  }
  ++run.progress.files_done;
  run.progress.show();
}

// Takes file after file until none is left or one failed. Each thread has
// a client (a connection) of its own.
void upload_files(const S3Config& config, const S3Location& to, bool dry_run,
                  const std::vector<Candidate>& files, SharedRun& run) noexcept {
  // The function is noexcept, and an exception leaving a thread would end the process, so it
  // becomes the run's error here. For the share done by the calling thread this also means that
  // push_files always reaches its joins.
  try {
    S3Client client(config);
    // Runs on this thread, inside a request made by push_file. The mutex is not recursive, so
    // push_file must be called without holding it.
    client.on_sent = [&](std::uint64_t n) {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.progress.bytes_done += n;
      run.progress.show();
    };
    for (;;) {
      const Candidate* file = nullptr;
      {
        // The lock covers only the taking of a file. Held any longer, it would make the uploads go
        // one by one.
        std::lock_guard<std::mutex> lock(run.mutex);
        if (!run.error.empty() || run.next >= files.size()) return;
        file = &files[run.next++];
      }
      auto outcome = push_file(client, to, config.endpoint, dry_run, *file);
      // Held through note_outcome to the end of this round.
      std::lock_guard<std::mutex> lock(run.mutex);
      if (!outcome) {
        // Other threads may fail while finishing their files; the first message stays.
        if (run.error.empty()) run.error = outcome.error();
        return;
      }
      note_outcome(run, to, *file, *outcome);
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(run.mutex);
    if (run.error.empty()) run.error = std::string("internal error: ") + e.what();
  }
}

// Uploads on several connections at once: most of a small file's time is
// the round trips of its three requests, not its bytes.
std::string push_files(const S3Config& config, const S3Location& to, bool dry_run,
                       const std::vector<Candidate>& files, Tally& tally, Progress& progress,
                       ToolStreams& streams) {
  SharedRun run{{}, 0, {}, tally, progress, streams};
  // One at a time for a dry run, so that its lines come in key order.
  const std::size_t count = dry_run ? 1 : std::min<std::size_t>(kUploaders, files.size());
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread does a share itself: three files take two new threads
  // and the caller. With no files none is started, and the caller's own turn returns at once.
  for (std::size_t i = 1; i < count; ++i) {
    threads.emplace_back([&] { upload_files(config, to, dry_run, files, run); });
  }
  upload_files(config, to, dry_run, files, run);
  // The threads refer to run and to the arguments, so they must end before this function does.
  // After the joins the error can be read without the lock.
  for (std::thread& thread : threads) thread.join();
  return run.error;
}

// Unfinished uploads under the pipeline's keys are left from an interrupted
// push of this pipeline (pushes of one pipeline hold its lock): abort them.
std::expected<std::size_t, std::string> abort_stale_uploads(S3Client& client, const S3Location& to,
                                                            const std::string& pipeline_prefix) {
  // The caller must hold the pipeline's push lock, and the prefix should end in a slash: with "p1"
  // alone the uploads of a pipeline "p10" would match as well. The first abort that fails ends the
  // work.
  auto uploads = client.list_multipart_uploads(to.bucket, pipeline_prefix);
  if (!uploads) return std::unexpected(std::move(uploads.error().message));
  for (const S3Upload& upload : *uploads) {
    if (auto aborted = client.abort_multipart_upload(to.bucket, upload.key, upload.upload_id);
        !aborted) {
      return std::unexpected(std::move(aborted.error().message));
    }
  }
  return uploads->size();
}

// The rows a compaction weighs a file by: its footer's count.
std::optional<std::uint64_t> footer_rows(const std::string& directory,
                                         const tessary::PartitionFile& file) {
  // A file that cannot be opened has no count, which is not the same as a count of zero.
  auto source = tessary::open_parquet(tessary::join_path(directory, file.name));
  if (!source) return std::nullopt;
  // A negative count is raised to 0 first, because the cast would turn -1 into
  // 18446744073709551615.
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(source->footer.num_rows, 0));
  tessary::close_parquet(*source);
  return rows;
}

// Compares what follows the first five characters of the name with today's day as text. That
// orders days correctly when both are written year first at a fixed width. Today itself is not
// past. A name shorter than five characters makes substr throw.
bool is_past_day(const std::string& partition, const std::string& today) {
  return partition.substr(5) < today;
}

// Lists each partition and turns the files that settled_files picks into candidates. One partition
// that cannot be listed fails the whole pipeline, so a push never passes over files without a
// word.
std::expected<std::vector<Candidate>, std::string> settled_candidates(
    const InventoryPipeline& pipeline, const S3Location& to) {
  // Taken once, so that all partitions are judged by the same day even if midnight passes
  // meanwhile.
  const std::string today = today_utc();
  std::vector<Candidate> found;
  for (const InventoryPartition& partition : pipeline.partitions) {
    auto files = tessary::list_partition(partition.path);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const tessary::PartitionFile& file : settled_files(
             *files, is_past_day(partition.name, today),
             [&](const tessary::PartitionFile& f) { return footer_rows(partition.path, f); })) {
      found.push_back({pipeline.path, partition.name, file.name,
                       tessary::join_path(partition.path, file.name),
                       key_of(to.prefix, pipeline.id, partition.name, file.name), file.size});
    }
  }
  return found;
}

// Why the partition must stay: a file of it that is not recorded as pushed
// to this destination.
std::optional<std::string> not_all_pushed(const InventoryPipeline& pipeline,
                                          const InventoryPartition& partition, const S3Location& to,
                                          const std::string& endpoint,
                                          const std::vector<tessary::PartitionFile>& files) {
  // Decides from the local records alone, without asking the bucket. That is enough because
  // push_file writes a record only after checking the object. Nothing returned means the partition
  // may go, which also holds for a list without files.
  for (const tessary::PartitionFile& file : files) {
    using tessary::StoreFileKind;
    // Lock files and files of other kinds do not hold a partition back.
    if (file.kind == StoreFileKind::kLock || file.kind == StoreFileKind::kOther) continue;
    // Any kind besides a part or a merged file shows work under way, so the partition stays
    // whatever its records say.
    if (file.kind != StoreFileKind::kPart && file.kind != StoreFileKind::kMerged) {
      return "'" + file.name + "' is being written or merged";
    }
    // The address, the size and the endpoint must all match: a record for another bucket, prefix
    // or server does not allow deletion.
    auto record = read_push_record(pipeline.path, partition.name, file.name);
    const std::string url = url_of(to, key_of(to.prefix, pipeline.id, partition.name, file.name));
    if (!record || record->url != url || record->bytes != file.size ||
        record->endpoint != endpoint) {
      return "'" + file.name + "' is not pushed";
    }
  }
  return std::nullopt;
}

// Runs after the pipeline's uploads have succeeded and needs then_prune_before to be set; run_push
// sees to both. A failure in one partition is reported and the others still get their turn. A
// partition kept for a reason is no failure.
bool prune_pushed(const ToolOptions& options, const InventoryPipeline& pipeline,
                  const S3Location& to, const std::string& endpoint, Tally& tally,
                  ToolStreams& streams) {
  bool all_well = true;
  bool removed_any = false;
  for (const InventoryPartition& partition : pipeline.partitions) {
    // The limit day itself stays: with 2024-05-10 the partition of 2024-05-09 is considered and
    // that of 2024-05-10 is not.
    if (partition.name.substr(5) >= *options.then_prune_before) continue;
    // The check is handed over as a callback, so it judges the list of files that the removal
    // itself works with, not one read earlier.
    auto removed = remove_partition(partition.path, [&](const auto& files) {
      return not_all_pushed(pipeline, partition, to, endpoint, files);
    });
    const std::string shown = tessary::shown_text(partition.path);
    if (!removed) {
      streams.err << "qv-tessary push: " << tessary::shown_text(removed.error()) << '\n';
      all_well = false;
    } else if (removed->kept_because) {
      if (!options.json) {
        streams.out << "kept " << shown << ": " << tessary::shown_text(*removed->kept_because)
                    << '\n';
      }
    } else {
      removed_any = true;
      tally.pruned.push_back(partition.path);
      if (!options.json) streams.out << "removed " << shown << '\n';
      // The records go only after their partition. In the other order, a removal that failed would
      // leave files that count as not pushed.
      if (removed->foreign_files == 0) {
        if (auto cleared = remove_push_records(pipeline.path, partition.name); !cleared) {
          streams.err << "qv-tessary push: " << tessary::shown_text(cleared.error()) << '\n';
          all_well = false;
        }
      }
    }
  }
  // One flush of the pipeline's directory serves all the removals above, and none is made when
  // nothing was removed.
  if (removed_any) {
    if (auto synced = tessary::sync_directory(pipeline.path); !synced) {
      streams.err << "qv-tessary push: " << tessary::shown_text(synced.error()) << '\n';
      all_well = false;
    }
  }
  return all_well;
}

// The push locks of the pipelines, held to the end of the push.
struct HeldPushLocks {
  std::vector<tessary::FileLock> locks;
};

// Prints one JSON object or one line of text. It is called after a failure too, so that the user
// learns what did go up before it.
void print_summary(const ToolOptions& options, const Tally& tally, std::size_t settled,
                   double seconds, const std::string& error, ToolStreams& streams) {
  if (options.json) {
    auto files = tally.uploaded_files;
    // Threads finish in any order; sorting by key makes the output the same from run to run.
    std::sort(files.begin(), files.end());
    Json uploaded = Json::array();
    for (const auto& [key, bytes] : files) uploaded.push_back({{"key", key}, {"bytes", bytes}});
    // The replacing error handler matters: by default the library throws on text that is not valid
    // UTF-8, which a path or a message may hold. An empty error becomes null.
    streams.out << Json{{"destination", options.destination},
                        {"dry_run", options.dry_run},
                        {"settled_files", settled},
                        {"uploaded", uploaded},
                        {"uploaded_files", tally.uploaded},
                        {"uploaded_bytes", tally.bytes_uploaded},
                        {"already_present", tally.present},
                        {"seconds", seconds},
                        {"pruned", tally.pruned},
                        {"error", error.empty() ? Json() : Json(error)}}
                       .dump(2, ' ', false, Json::error_handler_t::replace)
                << '\n';
    return;
  }
  if (settled == 0 && error.empty()) {
    streams.out << "nothing to push: no settled file (today's files and days not yet compacted "
                   "wait)\n";
    return;
  }
  // After a failure neither "nothing to push" line is printed, so the last line can say that the
  // push stopped.
  if (tally.uploaded == 0 && error.empty()) {
    streams.out << "nothing to push: all " << settled << " settled file(s) are in "
                << tessary::shown_text(options.destination) << '\n';
    return;
  }
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f s, %.1f MiB/s", seconds,
                seconds > 0 ? tally.bytes_uploaded / 1048576.0 / seconds : 0.0);
  streams.out << (options.dry_run ? "would push " : "pushed ") << tally.uploaded << " file(s), "
              << tally.bytes_uploaded << " byte(s)";
  if (!options.dry_run) streams.out << " in " << rate;
  streams.out << "; " << tally.present << " already in the bucket";
  if (!error.empty()) streams.out << "; stopped by a failure";
  streams.out << '\n';
}

}  // namespace

// Checks what can fail early, in order: the address, the credentials, the store, then the bucket.
// Only then does it take pipelines one by one: lock, list, abort leftovers, upload, abort again,
// prune. A bad address returns the usage code, other failures the failed code.
int run_push(const ToolOptions& options, ToolStreams& streams) {
  auto to = parse_s3_url(options.destination);
  if (!to) {
    streams.err << "qv-tessary push: " << tessary::shown_text(to.error()) << '\n';
    return kExitUsage;
  }
  auto credentials = find_credentials();
  if (!credentials) {
    streams.err << "qv-tessary push: " << tessary::shown_text(credentials.error()) << '\n';
    return kExitFailed;
  }
  auto inventory = scan_store(options.workspace, {options.pipeline_id, std::nullopt, false});
  if (!inventory) {
    streams.err << "qv-tessary push: " << tessary::shown_text(inventory.error()) << '\n';
    return kExitFailed;
  }
  S3Config config;
  config.region = find_region(options.region);
  config.endpoint = find_endpoint(options.endpoint, config.region);
  config.access_key = credentials->access_key;
  config.secret_key = credentials->secret_key;
  config.session_token = credentials->session_token;
  config.ca_file = options.ca_file.value_or("");
  // Serves the bucket check and the aborts on this thread; each uploading thread opens its own
  // client from the same config.
  S3Client client(config);
  if (auto refused = client.check_bucket(to->bucket)) {
    streams.err << "qv-tessary push: " << tessary::shown_text(refused->message) << '\n';
    return kExitFailed;
  }

  Tally tally;
  Progress progress;
  progress.on_terminal = !options.json && system::stderr_is_terminal();
  progress.err = &streams.err;
  std::string error;
  std::size_t settled = 0;
  // Declared outside the loop so that the lock of a finished pipeline is still held while later
  // ones are pushed.
  HeldPushLocks held;
  for (const InventoryPipeline& pipeline : inventory->pipelines) {
    // A dry run writes no record and sends no file, so it needs no lock and can run beside a real
    // push.
    if (!options.dry_run) {
      auto lock = lock_pushes(pipeline.path);
      if (!lock) {
        error = lock.error();
        break;
      }
      // A lock held elsewhere ends the push with an error instead of waiting.
      if (!lock->has_value()) {
        error = "another push of pipeline '" + pipeline.id + "' is running";
        break;
      }
      held.locks.push_back(std::move(**lock));
    }
    // Listed after the lock was taken, so no other push of this pipeline works on the same files.
    auto candidates = settled_candidates(pipeline, *to);
    if (!candidates) {
      error = candidates.error();
      break;
    }
    // Totals grow with each pipeline, so the total on the progress line can rise during the run.
    settled += candidates->size();
    progress.files_total += candidates->size();
    for (const Candidate& candidate : *candidates) progress.bytes_total += candidate.bytes;
    // The unfinished uploads under the pipeline's prefix; an error text when
    // they could not all be aborted.
    const auto abort_left_uploads = [&]() -> std::string {
      if (options.dry_run) return "";
      // With prefix "backup" and id "p1" the empty names give "backup/p1//"; dropping the last
      // character leaves "backup/p1/", which matches this pipeline's keys and not those of "p10".
      const std::string prefix = key_of(to->prefix, pipeline.id, "", "");
      auto aborted = abort_stale_uploads(client, *to, prefix.substr(0, prefix.size() - 1));
      return aborted ? std::string() : aborted.error();
    };
    error = abort_left_uploads();
    if (!error.empty()) break;
    error = push_files(config, *to, options.dry_run, *candidates, tally, progress, streams);
    if (!error.empty()) break;
    // A start whose answer was lost (a server going away mid-push) leaves an
    // upload this push never knew the id of; every upload of its own is
    // complete or aborted by now, and the lock keeps other pushes away.
    error = abort_left_uploads();
    if (!error.empty()) break;
    // Reached only when all uploads of this pipeline succeeded, as each failure above leaves the
    // loop.
    if (options.then_prune_before && !options.dry_run &&
        !prune_pushed(options, pipeline, *to, config.endpoint, tally, streams)) {
      error = "a partition could not be pruned";
    }
  }
  // Forced, because the last files may have ended within 200 ms of the line shown before.
  progress.show(true);
  progress.finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
  if (!error.empty()) streams.err << "qv-tessary push: " << tessary::shown_text(error) << '\n';
  print_summary(options, tally, settled, seconds, error, streams);
  return error.empty() ? kExitOk : kExitFailed;
}

}  // namespace qv::tessary_tool
