#pragma once

// The rows of a merge's input files in one sorted stream: each input yields
// its rows sorted by name, then run_time (a merged file a row group at a
// time; a call's file, stored in document order, sorted whole), and the
// smallest current row of all inputs goes next. Only one row group per
// input is held in memory.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessary_native/parquet_reader.h"
#include "tessary_native/row_block.h"

namespace qv::tessary {

// Key-value metadata of merged files.
inline constexpr const char* kCallsKey = "tessary.calls";        // calls whose rows it holds
inline constexpr const char* kSortKey = "tessary.sort";          // kSortOrder when sorted
inline constexpr const char* kReplacesKey = "tessary.replaces";  // JSON array of input names
inline constexpr const char* kSortOrder = "name,run_time";

// Rows per row group of a merged file, as large analytical readers like them.
inline constexpr std::size_t kRowsPerGroup = 122880;
// A row group is also written out once its rows take this much memory.
inline constexpr std::size_t kMaxGroupMemory = 64u << 20;

struct MergeInput {
  ParquetSource source;
  bool stored_sorted = false;
  std::size_t next_group = 0;
  RowBlock block;
  std::vector<std::uint32_t> order;
  std::size_t pos = 0;
  std::uint64_t calls = 1;
  std::optional<std::int64_t> first_run_time;
};

// Opens the file and positions it on its first row.
[[nodiscard]] std::expected<MergeInput, std::string> open_merge_input(const std::string& path);

void close_merge_inputs(std::vector<MergeInput>& inputs);

// Receives each row group of the merged stream: the rows `order` of the block.
using RowGroupSink = std::function<std::expected<void, std::string>(
    const RowBlock&, std::span<const std::uint32_t>)>;

// Streams every input row, in sorted order, to the sink in groups of at most
// kRowsPerGroup rows; returns the number of rows.
[[nodiscard]] std::expected<std::uint64_t, std::string> merge_rows(std::vector<MergeInput>& inputs,
                                                                   const RowGroupSink& sink);

}  // namespace qv::tessary
