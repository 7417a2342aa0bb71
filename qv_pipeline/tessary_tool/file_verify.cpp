/*
 * Checks a Parquet file against its own claims by reading back its row groups one at a time.
 * Statistics are computed anew from the values and compared with those stored for pages and for
 * whole columns. If the file's metadata names the store's sort order, rows are also compared with
 * their predecessors, across row groups too. The first problem ends the check, and verify_file
 * turns it into an error that names the file.
 */
#include "tessary_tool/file_verify.h"

#include <optional>

#include "tessary_native/column_chunk.h"
#include "tessary_native/merge_inputs.h"
#include "tessary_native/parquet_reader.h"

namespace qv::tessary_tool {
namespace {

using tessary::ColumnStatistics;
using tessary::RowBlock;
using tessary::StoredStatistics;

// What the stored statistics claim that the values do not bear out.
std::optional<std::string> mismatch(const StoredStatistics& stored,
                                    const ColumnStatistics& actual) {
  // A statistic the file does not store claims nothing and passes. A stored count of 2 where three
  // values are null gives "null count 2 where 3 values are null".
  if (stored.null_count && *stored.null_count != actual.null_count) {
    return "null count " + std::to_string(*stored.null_count) + " where " +
           std::to_string(actual.null_count) + " values are null";
  }
  if (stored.min && stored.min != actual.min_value) return std::string("a wrong minimum");
  if (stored.max && stored.max != actual.max_value) return std::string("a wrong maximum");
  if (stored.nan_count && actual.nan_count && *stored.nan_count != *actual.nan_count) {
    return std::string("a wrong NaN count");
  }
  return std::nullopt;
}

std::string where(std::size_t group, std::size_t column) {
  return "row group " + std::to_string(group) + ", column '" +
         std::string(tessary::kMeasurementColumns[column].name) + "'";
}

// Pages are checked by the visitor while the group is being read, whole columns once the block is
// complete. Returns the first problem found, or nothing; block is filled only if the read
// succeeds.
std::optional<std::string> check_group(const tessary::ParquetSource& source, std::size_t group,
                                       RowBlock& block) {
  std::optional<std::string> problem;
  auto visitor = [&](std::size_t column, const tessary::StoredPageHeader& page,
                     const RowBlock& filling, std::size_t first, std::size_t rows) {
    // The visitor cannot stop the read, so after a first problem it ignores the remaining pages
    // and keeps that message.
    if (problem || !page.statistics) return;
    const ColumnStatistics actual = tessary::statistics_of_rows(filling, column, first, rows);
    if (auto wrong = mismatch(*page.statistics, actual)) {
      problem = where(group, column) + ": a page's statistics claim " + *wrong;
    }
  };
  auto read = tessary::read_row_group(source, group, visitor);
  if (!read) return read.error();
  block = std::move(*read);
  if (problem) return problem;
  const tessary::StoredRowGroup& stored = source.footer.row_groups[group];
  for (std::size_t column = 0; column < tessary::kMeasurementColumns.size(); ++column) {
    // Chunks are looked up through chunk_of, because the table's column number need not be the
    // chunk's place in the row group.
    const auto& chunk = stored.columns[source.chunk_of[column]];
    if (!chunk.statistics) continue;
    const ColumnStatistics actual = tessary::statistics_of_rows(block, column, 0, row_count(block));
    if (auto wrong = mismatch(*chunk.statistics, actual)) {
      return where(group, column) + ": the column statistics claim " + *wrong;
    }
  }
  return std::nullopt;
}

// The row is copied because verify_file's block lives for one row group only.
struct LastRow {
  RowBlock block;  // one row: the last of the previous row group
};

// Compares each row with the one before it, and row 0 with the last row of the groups before. Rows
// with equal name and run time pass, since neither sorts before the other. If group 0 ends with
// name "b" and group 1 starts with "a", row 0 of row group 1 is reported.
std::optional<std::string> check_order(const RowBlock& block, std::optional<LastRow>& last,
                                       std::size_t group) {
  for (std::size_t row = 0; row < row_count(block); ++row) {
    const bool after_previous_group = row == 0 && last;
    const bool out_of_order = after_previous_group
                                  ? tessary::row_less(block, 0, last->block, 0)
                                  : row > 0 && tessary::row_less(block, row, block, row - 1);
    if (out_of_order) {
      return "row " + std::to_string(row) + " of row group " + std::to_string(group) +
             " is out of the name, run_time order the file claims";
    }
  }
  // An empty group keeps the earlier row, so the next group is still compared with the last row
  // that exists. Starting from a fresh LastRow puts the copied row at index 0, where the
  // comparison above reads it.
  if (row_count(block) > 0) {
    last = LastRow{};
    append_row(last->block, block, row_count(block) - 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<VerifiedFile, std::string> verify_file(const std::string& path) {
  auto source = tessary::open_parquet(path);
  if (!source) return std::unexpected(std::move(source.error()));
  // Without this claim in the metadata the rows may stand in any order, and check_order is not
  // run.
  const bool sorted = tessary::key_value(source->footer, tessary::kSortKey) == tessary::kSortOrder;
  VerifiedFile verified;
  std::optional<LastRow> last;
  std::optional<std::string> problem;
  for (std::size_t group = 0; group < source->footer.row_groups.size() && !problem; ++group) {
    RowBlock block;
    problem = check_group(*source, group, block);
    if (problem && problem->starts_with("damaged file ")) break;
    if (!problem && sorted) problem = check_order(block, last, group);
    // These counts reach the caller only when no problem was found, so a group that failed cannot
    // distort them.
    verified.rows += row_count(block);
    ++verified.row_groups;
  }
  // Closed before the outcome is looked at, so the error returns below leave no open source
  // behind.
  tessary::close_parquet(*source);
  if (problem) {
    // Messages with these openings go out unchanged; others, such as "row group 0, column ...",
    // get the path put in front. The test relies on the wording, so a reader error that is
    // reworded would be wrapped a second time.
    if (problem->starts_with("damaged file ") || problem->starts_with("cannot ")) {
      return std::unexpected(*problem);
    }
    return std::unexpected("damaged file '" + path + "': " + *problem);
  }
  return verified;
}

}  // namespace qv::tessary_tool
