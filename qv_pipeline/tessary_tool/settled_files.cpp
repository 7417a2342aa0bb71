/*
 * Picks the data files of a partition that count as settled, and gives today's UTC date. A file of
 * kSettledBytes or more qualifies by its size alone; smaller ones qualify only together, once the
 * day is past and the partition is quiet.
 */
#include "tessary_tool/settled_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tessary_native/merge_plan.h"

namespace qv::tessary_tool {
namespace {

using tessary::StoreFileKind;

bool is_data(StoreFileKind kind) {
  return kind == StoreFileKind::kPart || kind == StoreFileKind::kMerged;
}

// Nothing half done: no file being written, no merge to finish, and
// nothing a compaction would merge.
bool is_quiet(const std::vector<tessary::PartitionFile>& files, const RowsOf& rows_of) {
  // Lock files and files of kind kOther don't disturb the quiet; any other kind that isn't data
  // does.
  for (const tessary::PartitionFile& file : files) {
    if (!is_data(file.kind) && file.kind != StoreFileKind::kLock &&
        file.kind != StoreFileKind::kOther) {
      return false;
    }
  }
  std::vector<tessary::CompactionCandidate> candidates;
  for (const tessary::PartitionFile& file : files) {
    // Large files are no merge candidates here, so their rows are never asked for.
    if (!is_data(file.kind) || file.size >= tessary::kSettledBytes) continue;
    if (auto rows = rows_of(file)) candidates.push_back({file.name, file.size, *rows});
  }
  return tessary::plan_compaction(std::move(candidates)).empty();
}

}  // namespace

std::vector<tessary::PartitionFile> settled_files(const std::vector<tessary::PartitionFile>& files,
                                                  bool past_day, const RowsOf& rows_of) {
  // is_quiet, and with it rows_of, runs only for a past day.
  const bool whole_partition = past_day && is_quiet(files, rows_of);
  std::vector<tessary::PartitionFile> settled;
  for (const tessary::PartitionFile& file : files) {
    if (!is_data(file.kind)) continue;
    if (whole_partition || file.size >= tessary::kSettledBytes) settled.push_back(file);
  }
  // Sorting by name makes the result independent of the order of the input.
  std::sort(settled.begin(), settled.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return settled;
}

std::string today_utc() {
  // system_clock counts in UTC, so the day changes at UTC midnight whatever the local time zone.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day date(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace qv::tessary_tool
