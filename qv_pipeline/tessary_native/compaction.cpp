#include "tessary_native/compaction.h"

#include <algorithm>
#include <set>
#include <span>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "tessary_native/parquet_reader.h"
#include "tessary_native/partition_merge.h"
#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

// try_lock_file does not wait, so lock_partition polls, and may overrun its deadline by about one
// such pause.
constexpr std::chrono::milliseconds kLockPoll{50};

// A compaction that merged for a while waits at least this long to name its
// output: an engine's merge holds the lock for seconds at most.
constexpr std::chrono::milliseconds kNamingLockWait{10'000};

// Releases the lock on every way out, or earlier.
struct HeldLock {
  FileLock lock;
  HeldLock() = default;
  explicit HeldLock(FileLock taken) : lock(std::move(taken)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void release() { lock.handle.reset(); }
};

// Files that failed to open in this run are not planned again, so a damaged
// file cannot make the merging go round in circles.
std::vector<PartitionFile> without(std::vector<PartitionFile> files,
                                   const std::set<std::string>& excluded) {
  std::erase_if(files, [&](const PartitionFile& f) { return excluded.contains(f.name); });
  return files;
}

// The names the claims of running compactions hold, which no other merge
// may take. A claim no writer holds open is its dead compaction's, which
// recovery removes; its files are free again.
std::expected<std::set<std::string>, std::string> claimed_files(
    const std::string& directory, const std::vector<PartitionFile>& files) {
  std::set<std::string> claimed;
  for (const PartitionFile& file : files) {
    if (file.kind != StoreFileKind::kClaim) continue;
    const std::string path = join_path(directory, file.name);
    if (!is_owned_by_a_writer(path)) continue;
    auto input = open_for_reading(path);
    if (!input) continue;  // its compaction has just ended
    auto bytes = read_at(*input, 0, static_cast<std::size_t>(input->size));
    input->handle.reset();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      if (end > 0) claimed.emplace(text.substr(0, end));
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  return claimed;
}

void count_merge(const MergeResult& merged, CompactionReport& report) {
  report.outputs.push_back(merged.output);
  report.files_merged += merged.merged.size();
  report.rows_merged += merged.rows;
}

std::expected<void, std::string> merge_until_done(const std::string& directory,
                                                  const CompactionOptions& options,
                                                  std::set<std::string> excluded,
                                                  CompactionReport& report) {
  while (true) {
    auto files = list_partition(directory);
    if (!files) return std::unexpected(std::move(files.error()));
    auto inputs = next_merge(without(std::move(*files), excluded), options.mode);
    if (!inputs) return {};
    auto merged = merge_files(directory, *inputs);
    if (!merged) return std::unexpected(std::move(merged.error()));
    for (const std::string& reason : merged->left_out) report.left_out.push_back(reason);
    if (merged->output.empty()) {
      // Too few readable inputs: leave them all to the next pass.
      excluded.insert(inputs->begin(), inputs->end());
      continue;
    }
    for (const std::string& name : *inputs) {
      if (std::find(merged->merged.begin(), merged->merged.end(), name) == merged->merged.end()) {
        excluded.insert(name);
      }
    }
    count_merge(*merged, report);
  }
}

// A compaction's hold on the files it merges while it runs without the
// partition's lock: a hidden file naming them, one a line, open (and so
// owned) until the compaction ends. Each output is added before it is
// named, so the engines' merges leave it alone too.
class Claim final : public NamingGuard {
 public:
  Claim(std::string directory, std::chrono::milliseconds wait)
      : directory_(std::move(directory)), wait_(wait) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() override {
    unlock();
    if (!file_.handle.valid()) return;
    (void)close_file(file_);
    (void)remove_file(file_.path);
  }

  // Made while the caller holds the partition's lock.
  std::expected<void, std::string> create(const std::vector<std::string>& names) {
    for (int attempt = 0; attempt < kNameAttempts && !file_.handle.valid(); ++attempt) {
      auto created = create_file_if_free(join_path(directory_, claim_file_name(unique_number())));
      if (!created) return std::unexpected(std::move(created.error()));
      if (created->has_value()) file_ = std::move(**created);
    }
    if (!file_.handle.valid()) {
      return std::unexpected("cannot find a free name for a claim in '" + directory_ + "'");
    }
    return add(names);
  }

  std::expected<void, std::string> lock_for_naming(
      const std::string& output, const std::vector<std::string>& inputs) override {
    auto lock = lock_partition(directory_, wait_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!lock->has_value()) {
      return std::unexpected("another merge held the partition's lock too long to name '" +
                             join_path(directory_, output) + "'");
    }
    held_.lock = std::move(**lock);
    auto present = list_partition(directory_);
    if (!present) {
      unlock();
      return std::unexpected(std::move(present.error()));
    }
    std::set<std::string> names;
    for (const PartitionFile& file : *present) names.insert(file.name);
    for (const std::string& input : inputs) {
      if (!names.contains(input)) {
        unlock();
        return std::unexpected("the input '" + join_path(directory_, input) +
                               "' went away during the merge; nothing was named");
      }
    }
    if (auto added = add({output}); !added) {
      unlock();
      return added;
    }
    return {};
  }

  std::expected<void, std::string> lock_for_creating() override {
    auto lock = lock_partition(directory_, wait_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!lock->has_value()) {
      return std::unexpected(
          "another merge held the partition's lock too long to start a merge in '" + directory_ +
          "'");
    }
    held_.lock = std::move(**lock);
    return {};
  }

  void unlock() noexcept override { held_.release(); }

 private:
  std::expected<void, std::string> add(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return write_all(file_,
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  std::string directory_;
  std::chrono::milliseconds wait_;
  OutputFile file_;
  HeldLock held_;
};

// The files a compaction may merge, with their rows; a file whose footer
// cannot be read is left out (and said so), as a merge would leave it.
std::vector<CompactionCandidate> candidates_of(const std::string& directory,
                                               const std::vector<PartitionFile>& files,
                                               CompactionReport& report) {
  std::vector<CompactionCandidate> candidates;
  for (const PartitionFile& file : files) {
    if (file.kind != StoreFileKind::kPart && file.kind != StoreFileKind::kMerged) continue;
    if (file.size >= kSettledBytes) continue;
    auto source = open_parquet(join_path(directory, file.name));
    if (!source) {
      report.left_out.push_back(source.error());
      continue;
    }
    const auto rows =
        static_cast<std::uint64_t>(std::max<std::int64_t>(source->footer.num_rows, 0));
    close_parquet(*source);
    candidates.push_back(CompactionCandidate{file.name, file.size, rows});
  }
  return candidates;
}

std::expected<void, std::string> merge_groups(const std::string& directory,
                                              const std::vector<std::vector<std::string>>& groups,
                                              Claim& claim, CompactionReport& report,
                                              std::vector<CompactionCandidate>& outputs) {
  for (const std::vector<std::string>& inputs : groups) {
    auto merged = merge_files(directory, inputs, &claim);
    if (!merged) return std::unexpected(std::move(merged.error()));
    for (const std::string& reason : merged->left_out) report.left_out.push_back(reason);
    if (merged->output.empty()) continue;
    count_merge(*merged, report);
    outputs.push_back(CompactionCandidate{merged->output, merged->bytes, merged->rows});
  }
  return {};
}

// qv-tessary compact: merges the files it finds when it starts, and no
// others, holding the lock only to plan and to name each output, so the
// engines' tiered merges of newer files go on meanwhile. When one look
// made several outputs (more than kMaxFanIn small files), they merge once
// more; beyond that the next compaction goes on.
std::expected<void, std::string> compact_everything(const std::string& directory,
                                                    const CompactionOptions& options,
                                                    const std::vector<PartitionFile>& files,
                                                    HeldLock& held, CompactionReport& report) {
  auto claimed = claimed_files(directory, files);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  const auto groups = plan_compaction(candidates_of(directory, without(files, *claimed), report));
  if (groups.empty()) return {};
  Claim claim(directory, std::max(options.lock_wait, kNamingLockWait));
  std::vector<std::string> names;
  for (const auto& inputs : groups) names.insert(names.end(), inputs.begin(), inputs.end());
  if (auto created = claim.create(names); !created) return created;
  held.release();

  std::vector<CompactionCandidate> outputs;
  if (auto merged = merge_groups(directory, groups, claim, report, outputs); !merged) {
    return merged;
  }
  std::erase_if(outputs, [](const CompactionCandidate& c) { return c.size >= kSettledBytes; });
  if (outputs.size() < 2) return {};
  std::vector<CompactionCandidate> second;
  return merge_groups(directory, plan_compaction(std::move(outputs)), claim, report, second);
}

}  // namespace

std::expected<std::optional<FileLock>, std::string> lock_partition(const std::string& directory,
                                                                   std::chrono::milliseconds wait) {
  const std::string path = join_path(directory, kLockFileName);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto lock = try_lock_file(path);
    if (!lock || lock->has_value()) return lock;
    // Checked after the attempt, so a wait of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(kLockPoll);
  }
}

std::expected<std::vector<PartitionFile>, std::string> list_partition(
    const std::string& directory) {
  auto entries = list_directory(directory);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return classify_all(*entries);
}

std::expected<CompactionReport, std::string> compact_partition(const std::string& directory,
                                                               const CompactionOptions& options) {
  CompactionReport report;
  auto lock = lock_partition(directory, options.lock_wait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!lock->has_value()) {
    report.lock_busy = true;
    return report;
  }
  HeldLock held(std::move(**lock));
  auto files = list_partition(directory);
  if (!files) return std::unexpected(std::move(files.error()));
  auto recovered = recover_partition(directory, *files, now_micros());
  if (!recovered) return std::unexpected(std::move(recovered.error()));
  report.recovery = *recovered;
  if (recovered->merges_finished + recovered->inputs_removed + recovered->temporaries_removed > 0) {
    files = list_partition(directory);
    if (!files) return std::unexpected(std::move(files.error()));
  }
  if (options.mode == MergeMode::kEverything) {
    if (auto merged = compact_everything(directory, options, *files, held, report); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
    return report;
  }
  auto claimed = claimed_files(directory, *files);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (auto merged = merge_until_done(directory, options, std::move(*claimed), report); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  return report;
}

}  // namespace qv::tessary
