/*
 * Builds the names of a partition's files and reads a file's role back from its name alone.
 * classify tries the name patterns in turn, and the builders further down produce names that those
 * patterns recognise, so a change to a prefix, suffix or digit count must be made on both sides.
 * Nothing here opens or renames a file. The only state kept is the counter and random start in
 * unique_number, which threads share.
 */
#include "tessary_native/partition_files.h"

#include <atomic>
#include <cstdio>
#include <random>

#include "tessary_native/store_paths.h"
#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

// The working suffixes are put after the whole original name, so a temporary, marker or replaced
// file no longer ends in ".parquet" and is not taken for data.
constexpr std::string_view kParquetSuffix = ".parquet";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kMarkerSuffix = ".merging";
constexpr std::string_view kReplacedSuffix = ".replaced";
constexpr std::string_view kClaimPrefix = ".compaction-";
constexpr std::string_view kClaimSuffix = ".claim";

// The prefix and suffix take 5 + 8 = 13 characters, so a longer name has something between them;
// what that is goes unchecked.
bool is_part_name(std::string_view name) {
  return name.starts_with("part-") && name.ends_with(kParquetSuffix) && name.size() > 13;
}

// The tier digits of "merged-t<tier>-...", or nothing.
std::optional<int> merged_tier(std::string_view name) {
  if (!name.starts_with("merged-t") || !name.ends_with(kParquetSuffix)) return std::nullopt;
  std::size_t pos = 8;
  int tier = 0;
  const std::size_t start = pos;
  // Three digits at most, so the tier cannot overflow: "merged-t12-" gives 12, while
  // "merged-t1234-" stops at the 4, which is not a dash, and is refused.
  while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9' && pos - start < 3) {
    tier = tier * 10 + (name[pos] - '0');
    ++pos;
  }
  if (pos == start || pos >= name.size() || name[pos] != '-') return std::nullopt;
  return tier;
}

// Drops the leading dot and the suffix, which the caller must have tested for:
// ".part-a.parquet.tmp" has 19 characters and keeps 19 - 1 - 4 = 14, "part-a.parquet".
std::string_view without(std::string_view name, std::string_view suffix) {
  return name.substr(1, name.size() - 1 - suffix.size());
}

}  // namespace

PartitionFile classify(const DirectoryEntry& entry) {
  // Whatever matches no pattern stays kOther, and every kind but kMerged keeps tier 0.
  PartitionFile file{entry.name, StoreFileKind::kOther, 0, entry.size, entry.modified_micros};
  if (entry.kind != EntryKind::kFile) return file;
  const std::string_view name = entry.name;
  if (name == kLockFileName) {
    file.kind = StoreFileKind::kLock;
  } else if (is_part_name(name)) {
    file.kind = StoreFileKind::kPart;
  } else if (auto tier = merged_tier(name)) {
    file.kind = StoreFileKind::kMerged;
    file.tier = *tier;
  } else if (name.starts_with('.') && name.ends_with(kTemporarySuffix)) {
    // The name inside tells a writer's temporary file from a merge's; with any other name inside,
    // the file stays kOther.
    const std::string_view inner = without(name, kTemporarySuffix);
    if (is_part_name(inner))
      file.kind = StoreFileKind::kPartTemporary;
    else if (merged_tier(inner))
      file.kind = StoreFileKind::kMergeTemporary;
  } else if (name.starts_with(kClaimPrefix) && name.ends_with(kClaimSuffix)) {
    file.kind = StoreFileKind::kClaim;
  } else if (merged_name_of_marker(name)) {
    file.kind = StoreFileKind::kMergeMarker;
  } else if (name.starts_with('.') && name.ends_with(kReplacedSuffix) &&
             is_mergeable_name(without(name, kReplacedSuffix))) {
    file.kind = StoreFileKind::kReplaced;
  }
  return file;
}

std::vector<PartitionFile> classify_all(const std::vector<DirectoryEntry>& entries) {
  std::vector<PartitionFile> files;
  for (const DirectoryEntry& entry : entries) {
    // Directories and other entries are dropped here, whereas classify alone would report them as
    // kOther.
    if (entry.kind == EntryKind::kFile) files.push_back(classify(entry));
  }
  return files;
}

// The whole part of the logarithm to base kFanIn. With a fan-in of 10, 9 calls give tier 0, 10
// give tier 1, and 250 go to 25, then 2, for tier 2; zero calls give tier 0.
int tier_of_calls(std::uint64_t calls) {
  int tier = 0;
  while (calls >= static_cast<std::uint64_t>(kFanIn)) {
    calls /= kFanIn;
    ++tier;
  }
  return tier;
}

// The tier must directly follow "merged-t" and end at a dash, as merged_tier reads it back. The id
// is padded to 16 hex digits, which with the terminator fit the buffer.
std::string merged_file_name(int tier, std::int64_t first_run_micros, std::uint64_t unique) {
  char id[24];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(unique));
  return "merged-t" + std::to_string(tier) + "-" + compact_time_text(first_run_micros) + "-" + id +
         std::string(kParquetSuffix);
}

// Carries the full merged name, so merged_name_of_marker can recover the output from the marker
// alone.
std::string merge_marker_name(std::string_view merged_name) {
  return "." + std::string(merged_name) + std::string(kMarkerSuffix);
}

std::string claim_file_name(std::uint64_t unique) {
  char id[24];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(unique));
  return std::string(kClaimPrefix) + id + std::string(kClaimSuffix);
}

// Keeps the input's name whole between the dot and the suffix, so stripping both gives back what
// the file was called.
std::string replaced_name(std::string_view input_name) {
  return "." + std::string(input_name) + std::string(kReplacedSuffix);
}

std::optional<std::string> merged_name_of_marker(std::string_view marker_name) {
  if (!marker_name.starts_with('.') || !marker_name.ends_with(kMarkerSuffix)) return std::nullopt;
  const std::string_view inner = without(marker_name, kMarkerSuffix);
  // A marker around anything but a merged name, a part name included, counts as no marker.
  if (!merged_tier(inner)) return std::nullopt;
  return std::string(inner);
}

bool is_mergeable_name(std::string_view name) {
  // Both separators are refused on every platform: "part-a/../b.parquet" would pass the prefix and
  // suffix tests, yet it is a path and not a file of this directory.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  return is_part_name(name) || merged_tier(name).has_value();
}

std::uint64_t unique_number() {
  // A random start per process and a counter: names from two processes or
  // two threads do not meet, and a name is never given twice.
  static const std::uint64_t start = [] {
    std::random_device device;
    // Two draws fill the high and low halves; the clock is mixed in so that starts still differ
    // where the random device repeats itself.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(now_micros());
  }();
  static std::atomic<std::uint64_t> counter{0};
  // The multiplier is odd, so modulo 2^64 different counts give different products. That holds for
  // the full value only: a caller that shortens it, as the part file writer does with a remainder,
  // must be ready for a name already taken.
  return start + counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
}

std::string join_path(const std::string& directory, std::string_view name) {
  // A directory that already ends in a separator gets no second one, and '/' counts as one on
  // every platform.
  if (!directory.empty() && (directory.back() == '/' || directory.back() == kPathSeparator)) {
    return directory + std::string(name);
  }
  return directory + kPathSeparator + std::string(name);
}

}  // namespace qv::tessary
