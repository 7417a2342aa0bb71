/*
 * Merges the rows of several Parquet files into one sorted stream and hands it to a sink in row
 * groups of limited size. Opening an input loads its first rows; merge_rows then keeps copying the
 * smallest current row, advances that input and refills it from its file once its block is used
 * up. merge_rows leaves the inputs open on success and on failure alike, and close_merge_inputs
 * closes them.
 */
#include "tessary_native/merge_inputs.h"

#include <charconv>

namespace qv::tessary {
namespace {

bool at_end(const MergeInput& input) { return input.pos >= input.order.size(); }

// Loads row groups until one has rows or the file ends.
std::expected<void, std::string> load_next_group(MergeInput& input) {
  // A loop rather than a single read, so that row groups without rows are skipped. Block, order
  // and pos change together, because order holds row numbers of that block alone. On success the
  // input either stands on a row or has no groups left.
  while (at_end(input) && input.next_group < input.source.footer.row_groups.size()) {
    auto block = read_row_group(input.source, input.next_group++);
    if (!block) return std::unexpected(std::move(block.error()));
    input.block = std::move(*block);
    input.order = natural_order(input.block);
    input.pos = 0;
  }
  return {};
}

std::uint64_t calls_of(const ParquetFooter& footer) {
  const std::optional<std::string> text = key_value(footer, kCallsKey);
  std::uint64_t calls = 0;
  if (!text ||
      std::from_chars(text->data(), text->data() + text->size(), calls).ec != std::errc()) {
    return 1;  // a call's own file, or one written before merging existed
  }
  // A stored 0 counts as 1, so an input stands for at least one call.
  return calls == 0 ? 1 : calls;
}

std::optional<std::int64_t> first_run_time(const ParquetSource& source) {
  std::optional<std::int64_t> first;
  for (const StoredRowGroup& group : source.footer.row_groups) {
    const StoredColumnChunk& chunk = group.columns[source.chunk_of[0]];
    // Groups without an 8-byte minimum are passed over; if no group has one, the result is empty.
    if (!chunk.statistics || !chunk.statistics->min || chunk.statistics->min->size() != 8) continue;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      // Least significant byte first: 01 02 and six zero bytes give 1 + 2 * 256 = 513. The
      // unsigned char cast keeps bytes from 0x80 up from spilling sign bits into the higher
      // positions.
      bits |= std::uint64_t(static_cast<unsigned char>((*chunk.statistics->min)[i])) << (8 * i);
    }
    const auto value = static_cast<std::int64_t>(bits);
    if (!first || value < *first) first = value;
  }
  return first;
}

// The input whose current row sorts first; ties go to the earlier input, so
// rows of equal name and time keep the order of the inputs.
std::optional<std::size_t> smallest(const std::vector<MergeInput>& inputs) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const MergeInput& input = inputs[i];
    if (at_end(input)) continue;
    if (!best) {
      best = i;
      continue;
    }
    const MergeInput& current = inputs[*best];
    if (row_less(input.block, input.order[input.pos], current.block, current.order[current.pos])) {
      best = i;
    }
  }
  return best;
}

}  // namespace

std::expected<MergeInput, std::string> open_merge_input(const std::string& path) {
  auto source = open_parquet(path);
  if (!source) return std::unexpected(std::move(source.error()));
  MergeInput input;
  input.source = std::move(*source);
  // Closed on every way out but success, a throw included.
  struct CloseUnlessKept {
    ParquetSource& source;
    bool kept = false;
    ~CloseUnlessKept() {
      if (!kept) close_parquet(source);
    }
  } guard{input.source};
  input.stored_sorted = key_value(input.source.footer, kSortKey) == kSortOrder;
  input.calls = calls_of(input.source.footer);
  input.first_run_time = first_run_time(input.source);
  if (!input.stored_sorted) {
    // A call's file: small, and in document order.
    auto block = read_whole_file(input.source);
    if (!block) {
      close_parquet(input.source);
      return std::unexpected(std::move(block.error()));
    }
    input.block = std::move(*block);
    input.order = sorted_order(input.block);
    // Marks all groups as read, so that load_next_group ends the input after its last row instead
    // of reading the groups again.
    input.next_group = input.source.footer.row_groups.size();
    guard.kept = true;
    return input;
  }
  if (auto loaded = load_next_group(input); !loaded) {
    close_parquet(input.source);
    return std::unexpected(std::move(loaded.error()));
  }
  guard.kept = true;
  return input;
}

void close_merge_inputs(std::vector<MergeInput>& inputs) {
  for (MergeInput& input : inputs) close_parquet(input.source);
}

std::expected<std::uint64_t, std::string> merge_rows(std::vector<MergeInput>& inputs,
                                                     const RowGroupSink& sink) {
  std::uint64_t rows = 0;
  RowBlock out;
  auto flush = [&]() -> std::expected<void, std::string> {
    if (row_count(out) == 0) return {};
    const std::vector<std::uint32_t> order = natural_order(out);
    if (auto written = sink(out, order); !written) return written;
    out = RowBlock{};
    return {};
  };
  while (auto next = smallest(inputs)) {
    MergeInput& input = inputs[*next];
    append_row(out, input.block, input.order[input.pos]);
    ++input.pos;
    ++rows;
    // Must follow append_row, since a refill replaces the block the row is copied from.
    if (auto loaded = load_next_group(input); !loaded) return std::unexpected(loaded.error());
    // Memory is measured only at multiples of 1024 rows, so a group can exceed kMaxGroupMemory by
    // the rows added since the last check.
    if (row_count(out) >= kRowsPerGroup ||
        (row_count(out) % 1024 == 0 && memory_bytes(out) >= kMaxGroupMemory)) {
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    }
  }
  if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  return rows;
}

}  // namespace qv::tessary
