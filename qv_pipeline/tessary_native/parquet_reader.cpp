/*
 * Opens a Parquet file from its two ends, matches the store's columns to the file's leaves by
 * name, then decodes one row group at a time into a RowBlock. open_parquet has to come first: its
 * checks on schema and row counts are what let read_row_group index chunks through chunk_of
 * without testing again. Reading leaves the source unchanged, so groups can be read in any order
 * while the file is open. Failures come back as messages, and those about contents gain the path
 * here.
 */
#include "tessary_native/parquet_reader.h"

#include <cstring>

#include "tessary_native/column_decoder.h"
#include "tessary_native/parquet_file.h"

namespace qv::tessary {
namespace {

// Magic at both ends and the footer length.
constexpr std::uint64_t kFrameBytes = 4 + 4 + 4;

std::string damaged(const std::string& path, const std::string& reason) {
  return "damaged file '" + path + "': " + reason;
}

// Does no bounds check: the caller must hold at least at + 4 bytes.
bool is_magic(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::memcmp(bytes.data() + at, kParquetMagic, 4) == 0;
}

// Finds each of the store's columns among the file's leaves and checks its
// type; the file's row groups hold their chunks in leaf order.
std::expected<void, std::string> map_columns(ParquetSource& source) {
  const auto& schema = source.footer.schema;
  if (schema.empty()) return std::unexpected(std::string("the footer has no schema"));
  // Element 0 is the root, so leaf i is schema[i + 1] and also chunk i of a row group.
  const std::size_t leaves = schema.size() - 1;
  for (std::size_t c = 0; c < kMeasurementColumns.size(); ++c) {
    const ColumnSpec& spec = kMeasurementColumns[c];
    bool found = false;
    for (std::size_t i = 0; i < leaves && !found; ++i) {
      const StoredSchemaElement& leaf = schema[i + 1];
      // Other columns of the file are passed over, and of two leaves with one name the first is
      // taken.
      if (leaf.name != spec.name) continue;
      // A group has no type, and an empty optional equals no value, so a group bearing a column's
      // name is refused here too.
      if (leaf.type != static_cast<std::int32_t>(spec.type)) {
        return std::unexpected("column '" + std::string(spec.name) + "' has another type");
      }
      source.chunk_of[c] = i;
      // Taken from the file, not from the spec, because the decoder must know how this file was
      // stored.
      source.optional[c] = leaf.repetition == static_cast<std::int32_t>(Repetition::kOptional);
      found = true;
    }
    if (!found) {
      return std::unexpected("no column '" + std::string(spec.name) +
                             "': not a file of the tessary store");
    }
  }
  std::int64_t rows = 0;
  for (const StoredRowGroup& group : source.footer.row_groups) {
    // Keeps every chunk_of index within range for each row group.
    if (group.columns.size() != leaves) {
      return std::unexpected(std::string("a row group's columns differ from the schema"));
    }
    // Without this a negative count could cancel a surplus in another group and the sum would
    // still match.
    if (group.num_rows < 0) return std::unexpected(std::string("a row group has negative rows"));
    rows += group.num_rows;
  }
  if (rows != source.footer.num_rows) {
    return std::unexpected("the footer counts " + std::to_string(source.footer.num_rows) +
                           " rows, its row groups " + std::to_string(rows));
  }
  return {};
}

std::expected<ParquetFooter, std::string> read_footer(const InputFile& file) {
  // Also keeps the unsigned subtractions below from wrapping around.
  if (file.size < kFrameBytes) return std::unexpected(std::string("too short for a Parquet file"));
  auto head = read_at(file, 0, 4);
  if (!head) return std::unexpected(std::move(head.error()));
  auto tail = read_at(file, file.size - 8, 8);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (!is_magic(*head, 0) || !is_magic(*tail, 4)) {
    return std::unexpected(std::string("no Parquet magic at its ends (written only in part?)"));
  }
  std::uint32_t length = 0;
  // The length is little-endian: bytes 10 02 00 00 (hex) give 16 + 512 = 528, so in a file of
  // 10000 bytes the footer starts at 10000 - 8 - 528 = 9464.
  for (int i = 0; i < 4; ++i) length |= std::uint32_t((*tail)[i]) << (8 * i);
  // The largest length accepted puts the footer's start at byte 4, just after the opening magic.
  if (length > file.size - kFrameBytes) {
    return std::unexpected(std::string("the footer length points outside the file"));
  }
  auto footer = read_at(file, file.size - 8 - length, length);
  if (!footer) return std::unexpected(std::move(footer.error()));
  return parse_footer(*footer);
}

}  // namespace

std::expected<ParquetSource, std::string> open_parquet(const std::string& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  ParquetSource source;
  source.file = std::move(*file);
  // Closed on every way out but success, a throw included.
  struct CloseUnlessKept {
    ParquetSource& source;
    bool kept = false;
    ~CloseUnlessKept() {
      if (!kept) close_parquet(source);
    }
  } guard{source};
  auto footer = read_footer(source.file);
  // Starts out as success, so the test below has to ask about the footer as well: mapping is
  // skipped when the footer failed.
  std::expected<void, std::string> mapped;
  if (footer) {
    source.footer = std::move(*footer);
    mapped = map_columns(source);
  }
  if (!footer || !mapped) {
    const std::string reason = !footer ? footer.error() : mapped.error();
    close_parquet(source);
    // The system's own refusals already name the file.
    if (reason.starts_with("cannot ")) return std::unexpected(reason);
    return std::unexpected(damaged(path, reason));
  }
  guard.kept = true;
  return source;
}

void close_parquet(ParquetSource& source) { source.file.handle.reset(); }

// Reads each column's chunk whole and decodes it before the next, so a visitor called for one
// column sees the later columns not yet decoded. An index past the last row group throws from at()
// instead of returning a message.
std::expected<RowBlock, std::string> read_row_group(const ParquetSource& source, std::size_t index,
                                                    const PageVisitor& visitor) {
  const std::string& path = source.file.path;
  const StoredRowGroup& group = source.footer.row_groups.at(index);
  RowBlock block;
  for (std::size_t c = 0; c < kMeasurementColumns.size(); ++c) {
    const StoredColumnChunk& chunk = group.columns[source.chunk_of[c]];
    if (chunk.in_other_file) return std::unexpected(damaged(path, "column data in another file"));
    // Holds all columns to one length, so that a row number means the same row in each.
    if (chunk.num_values != group.num_rows) {
      return std::unexpected(damaged(path, "column '" + std::string(kMeasurementColumns[c].name) +
                                               "' holds another number of rows"));
    }
    // A dictionary page comes before the data pages, and the chunk's size counts both. With data
    // at 900 and a dictionary at 400, reading starts at 400; a dictionary offset of 0, or one not
    // before the data, is ignored.
    std::int64_t start = chunk.data_page_offset;
    if (chunk.dictionary_page_offset && *chunk.dictionary_page_offset > 0 &&
        *chunk.dictionary_page_offset < start) {
      start = *chunk.dictionary_page_offset;
    }
    const std::int64_t size = chunk.total_compressed_size;
    const auto limit = static_cast<std::int64_t>(source.file.size - 8);
    // Compares size with the room left, because start + size could overflow on a damaged footer.
    // In a file of 1000 bytes the limit is 992, so a chunk at 900 may hold at most 92 bytes; a
    // start past the limit leaves negative room and fails for any size.
    if (start < 4 || size < 0 || size > limit - start) {
      return std::unexpected(damaged(path, "column '" + std::string(kMeasurementColumns[c].name) +
                                               "' points outside the file"));
    }
    auto bytes =
        read_at(source.file, static_cast<std::uint64_t>(start), static_cast<std::size_t>(size));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const ChunkLayout layout{c, chunk.codec, source.optional[c], chunk.num_values};
    // Stays empty without a visitor. The lambda holds references to this iteration's locals, so it
    // must not outlive the decode call below.
    PageCallback on_page;
    if (visitor) {
      on_page = [&](const StoredPageHeader& page, std::size_t first, std::size_t rows) {
        visitor(c, page, block, first, rows);
      };
    }
    if (auto decoded = decode_column_chunk(*bytes, layout, block, on_page); !decoded) {
      return std::unexpected(damaged(path, decoded.error()));
    }
  }
  return block;
}

std::expected<RowBlock, std::string> read_whole_file(const ParquetSource& source) {
  RowBlock all;
  for (std::size_t g = 0; g < source.footer.row_groups.size(); ++g) {
    auto block = read_row_group(source, g);
    if (!block) return std::unexpected(std::move(block.error()));
    // The first group is moved in whole, so a file with one group copies no rows; a file with none
    // gives an empty block.
    if (g == 0) {
      all = std::move(*block);
      continue;
    }
    for (std::size_t row = 0; row < row_count(*block); ++row) append_row(all, *block, row);
  }
  return all;
}

}  // namespace qv::tessary
