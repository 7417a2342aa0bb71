#pragma once

// Reading the store's own Parquet files back, row group by row group: what
// merging and verifying need. Files of every earlier version of the library
// are read too (one row group, PLAIN pages); so are uncompressed and zstd
// pages, dictionary pages and several data pages per column. Anything else is
// reported as a file this store did not write, or as damage.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/files.h"
#include "tessary_native/parquet_footer.h"
#include "tessary_native/parquet_schema.h"
#include "tessary_native/row_block.h"

namespace qv::tessary {

// An open file with its footer. Closed when it goes away, or earlier with
// close_parquet.
struct ParquetSource {
  InputFile file;
  ParquetFooter footer;
  // Where each of kMeasurementColumns sits among the file's columns, and
  // whether the file stores it as optional (with definition levels).
  std::array<std::size_t, kMeasurementColumns.size()> chunk_of{};
  std::array<bool, kMeasurementColumns.size()> optional{};
};

// Opens the file and reads its footer. Messages name the file: "cannot ..."
// for the system's refusals, "damaged file '<path>': ..." for contents.
[[nodiscard]] std::expected<ParquetSource, std::string> open_parquet(const std::string& path);

void close_parquet(ParquetSource& source);

// Told of every data page read: the column (position in kMeasurementColumns),
// the page's header, the block being filled and the rows the page filled.
using PageVisitor =
    std::function<void(std::size_t column, const StoredPageHeader& page, const RowBlock& block,
                       std::size_t first_row, std::size_t rows)>;

// The rows of one row group, in the order stored.
[[nodiscard]] std::expected<RowBlock, std::string> read_row_group(const ParquetSource& source,
                                                                  std::size_t index,
                                                                  const PageVisitor& visitor = {});

// Every row of a file, in the order stored: small files only.
[[nodiscard]] std::expected<RowBlock, std::string> read_whole_file(const ParquetSource& source);

}  // namespace qv::tessary
