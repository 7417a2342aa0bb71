/*
 * Turns one column of a row block into the bytes and metadata of a Parquet column chunk. The
 * encoder first tries a dictionary over all the rows, then cuts the rows into pages, and each page
 * body is built, compressed and appended behind its header. A Chunk carries the growing bytes and
 * totals through these steps; offsets are taken from its current length, so the dictionary page
 * has to be appended before the data pages. Statistics are gathered twice, per page and for the
 * whole chunk, and the same row-adding path serves a reader that wants to recompute them.
 */
#include "tessary_native/column_chunk.h"

#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tessary_native/column_values.h"
#include "tessary_native/definition_levels.h"
#include "tessary_native/page_compression.h"
#include "tessary_native/rle_hybrid.h"

namespace qv::tessary {
namespace {

// A dictionary page header with its zstd frame costs about this much; a
// dictionary must save more than that to be chosen.
constexpr std::size_t kDictionaryOverhead = 32;

// Dictionaries above this size stop paying for themselves in memory and
// lookups; such columns are written plain.
constexpr std::size_t kMaxDictionaryBytes = 1u << 20;

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Lowest byte first, as Parquet's length prefixes need: 5 becomes 05 00 00 00.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Page headers hold sizes and counts as signed 32-bit numbers, so this is checked before each
// narrowing cast to them.
bool fits_i32(std::size_t size) {
  return size <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// The add_row overloads hide the column's type from the encoder template. An absent row is passed
// on as nullopt, so its stored value is not read and it counts as a null.
void add_row(ColumnValues& values, const FixedColumn<std::int64_t>& column, std::uint32_t row) {
  add_int64(values, column.present[row] ? std::optional(column.values[row]) : std::nullopt);
}

void add_row(ColumnValues& values, const FixedColumn<double>& column, std::uint32_t row) {
  add_double(values, column.present[row] ? std::optional(column.values[row]) : std::nullopt);
}

void add_row(ColumnValues& values, const TextColumn& column, std::uint32_t row) {
  add_bytes(values, column.present[row] ? std::optional(text_at(column, row)) : std::nullopt);
}

// Dictionary of a text column over the rows in order: entries in order of
// first appearance, PLAIN-encoded, and one id per present row.
struct Dictionary {
  std::vector<std::uint8_t> plain;
  std::uint32_t entries = 0;
  // Null rows have no id here, so an id's position is the number of present rows before it, not
  // the row number.
  std::vector<std::uint32_t> ids;
};

// Builds the dictionary and decides in the same pass whether it pays off; nullopt means the column
// is to be written plain. Numeric columns get that answer from the overloads below.
std::optional<Dictionary> dictionary_of(const TextColumn& column,
                                        std::span<const std::uint32_t> order) {
  Dictionary dictionary;
  // The keys are views and not copies, so the column's text must stay in place while this map is
  // in use.
  std::unordered_map<std::string_view, std::uint32_t> known;
  std::size_t plain_bytes = 0;
  for (std::uint32_t row : order) {
    if (!column.present[row]) continue;
    const std::string_view text = text_at(column, row);
    // Counts every occurrence, repeats included, with its 4-byte length: what the values would
    // take without a dictionary.
    plain_bytes += 4 + text.size();
    // The next free id is the current entry count. It is stored only if the text is new; otherwise
    // `it` points at the id given on first appearance.
    auto [it, added] = known.try_emplace(text, dictionary.entries);
    if (added) {
      ++dictionary.entries;
      append_u32(dictionary.plain, static_cast<std::uint32_t>(text.size()));
      dictionary.plain.insert(dictionary.plain.end(), text.begin(), text.end());
      if (dictionary.plain.size() > kMaxDictionaryBytes) return std::nullopt;
    }
    dictionary.ids.push_back(it->second);
  }
  // With no present row there is nothing to look up, and `entries - 1` below would wrap around.
  if (dictionary.entries == 0) return std::nullopt;
  // Ids are bit-packed and rounded up to whole bytes: 1000 ids of 3 bits are 3000 bits, (3000 + 7)
  // / 8 = 375 bytes.
  const std::size_t id_bytes =
      (dictionary.ids.size() * static_cast<std::size_t>(bit_width_of(dictionary.entries - 1)) + 7) /
      8;
  // Compares sizes before compression. For 1000 rows of five different 6-byte texts, plain takes
  // 10000 bytes and the dictionary 50 + 375 + 32 = 457, so it is kept.
  if (dictionary.plain.size() + id_bytes + kDictionaryOverhead >= plain_bytes) return std::nullopt;
  return dictionary;
}

std::optional<Dictionary> dictionary_of(const FixedColumn<std::int64_t>&,
                                        std::span<const std::uint32_t>) {
  return std::nullopt;
}
std::optional<Dictionary> dictionary_of(const FixedColumn<double>&,
                                        std::span<const std::uint32_t>) {
  return std::nullopt;
}

// Needs at least one entry, which dictionary_of guarantees for a dictionary it returns.
int id_bit_width(const Dictionary& dictionary) {
  // Width 0 is valid for a one-entry dictionary, but not every reader takes it.
  return std::max(1, bit_width_of(dictionary.entries - 1));
}

struct Chunk {
  EncodedChunk out;
  // Where the chunk's first byte will lie in the file; page offsets in the metadata are this plus
  // the bytes written so far.
  std::int64_t file_offset = 0;
};

// Both totals include the header, which is not compressed: a 20-byte header with a 1000-byte body
// stored in 300 bytes adds 1020 and 320.
std::expected<void, std::string> append_page(Chunk& chunk, std::vector<std::uint8_t> header,
                                             const std::vector<std::uint8_t>& stored,
                                             std::size_t body_size) {
  chunk.out.metadata.total_uncompressed_size +=
      static_cast<std::int64_t>(header.size() + body_size);
  chunk.out.metadata.total_compressed_size +=
      static_cast<std::int64_t>(header.size() + stored.size());
  append(chunk.out.bytes, header);
  append(chunk.out.bytes, stored);
  return {};
}

std::expected<void, std::string> append_dictionary_page(Chunk& chunk, const Dictionary& dictionary,
                                                        std::string_view name) {
  auto stored = compress_page(dictionary.plain);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!fits_i32(dictionary.plain.size()) || !fits_i32(stored->size())) {
    return std::unexpected("column '" + std::string(name) + "' has too large a dictionary");
  }
  chunk.out.metadata.dictionary = true;
  // Taken before the page is appended, while the length of the bytes is still the page's start.
  chunk.out.metadata.dictionary_page_offset =
      chunk.file_offset + static_cast<std::int64_t>(chunk.out.bytes.size());
  return append_page(chunk,
                     encode_dictionary_page_header(
                         DictionaryPageHeader{static_cast<std::int32_t>(dictionary.plain.size()),
                                              static_cast<std::int32_t>(stored->size()),
                                              static_cast<std::int32_t>(dictionary.entries)}),
                     *stored, dictionary.plain.size());
}

// A version 1 data page body: the definition levels (length-prefixed) of an
// optional column, then the values. No repetition levels: nothing is nested.
std::vector<std::uint8_t> page_body(const ColumnValues& page, const Dictionary* dictionary,
                                    std::span<const std::uint32_t> ids) {
  std::vector<std::uint8_t> body;
  // The levels are the only trace of null rows in the body, as neither the plain values nor the
  // ids hold anything for them.
  if (page.spec.repetition == Repetition::kOptional) {
    const std::vector<std::uint8_t> levels = encode_definition_levels(page.levels);
    append_u32(body, static_cast<std::uint32_t>(levels.size()));
    append(body, levels);
  }
  if (dictionary == nullptr) {
    append(body, page.plain);
  } else {
    // One byte with the id width comes before the runs; a decoder needs it to unpack them.
    const int width = id_bit_width(*dictionary);
    body.push_back(static_cast<std::uint8_t>(width));
    append(body, encode_hybrid(ids, width));
  }
  return body;
}

std::expected<void, std::string> append_data_page(Chunk& chunk, const ColumnValues& page,
                                                  const Dictionary* dictionary,
                                                  std::span<const std::uint32_t> ids) {
  const std::vector<std::uint8_t> body = page_body(page, dictionary, ids);
  auto stored = compress_page(body);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!fits_i32(body.size()) || !fits_i32(stored->size()) || !fits_i32(page.row_count)) {
    return std::unexpected("column '" + std::string(page.spec.name) +
                           "' is too large for one Parquet page");
  }
  // No values counted yet means this is the first data page, the one the metadata has to point at.
  // A dictionary page before it has its own offset and leaves this count at zero.
  if (chunk.out.metadata.num_values == 0) {
    chunk.out.metadata.data_page_offset =
        chunk.file_offset + static_cast<std::int64_t>(chunk.out.bytes.size());
  }
  // Counts rows, nulls included, as the page header does.
  chunk.out.metadata.num_values += page.row_count;
  DataPageHeader header{
      static_cast<std::int32_t>(body.size()), static_cast<std::int32_t>(stored->size()),
      static_cast<std::int32_t>(page.row_count),
      dictionary == nullptr ? Encoding::kPlain : Encoding::kRleDictionary, statistics_of(page)};
  return append_page(chunk, encode_page_header(header), *stored, body.size());
}

template <typename Column>
std::expected<EncodedChunk, std::string> encode(const Column& column, const ColumnSpec& spec,
                                                std::span<const std::uint32_t> order,
                                                std::int64_t file_offset) {
  Chunk chunk;
  chunk.file_offset = file_offset;
  chunk.out.metadata.spec = spec;
  chunk.out.metadata.codec = page_codec();
  const std::optional<Dictionary> dictionary = dictionary_of(column, order);
  if (dictionary) {
    if (auto added = append_dictionary_page(chunk, *dictionary, spec.name); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // Only collects statistics for the chunk, so it keeps no encoded values.
  ColumnValues whole = empty_column(spec, false);
  std::size_t first_id = 0;
  // The test for 0 lets an empty `order` still produce one page with no rows. 300000 rows give
  // pages of 122880, 122880 and 54240.
  for (std::size_t begin = 0; begin < order.size() || begin == 0; begin += kRowsPerPage) {
    const std::span<const std::uint32_t> rows =
        order.subspan(begin, std::min(kRowsPerPage, order.size() - begin));
    // Plain bytes are kept only when there is no dictionary; otherwise the page is written from
    // ids.
    ColumnValues page = empty_column(spec, !dictionary);
    for (std::uint32_t row : rows) {
      add_row(page, column, row);
      add_row(whole, column, row);
    }
    // The ids cover the whole chunk without nulls, so each page takes as many as it has present
    // rows. A page of 100 rows with 10 nulls takes 90, and the next page starts 90 further on.
    const std::size_t present = static_cast<std::size_t>(page.row_count - page.null_count);
    std::span<const std::uint32_t> ids;
    if (dictionary) ids = std::span(dictionary->ids).subspan(first_id, present);
    first_id += present;
    if (auto added = append_data_page(chunk, page, dictionary ? &*dictionary : nullptr, ids);
        !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (order.empty()) break;
  }
  chunk.out.metadata.statistics = statistics_of(whole);
  // A member is not moved implicitly on return; without the move all the page bytes would be
  // copied.
  return std::move(chunk.out);
}

}  // namespace

// `order` holds row numbers of the block, and the pages follow that sequence. `column` must be a
// valid position in kMeasurementColumns, as it is not checked here.
std::expected<EncodedChunk, std::string> encode_column_chunk(const RowBlock& block,
                                                             std::size_t column,
                                                             std::span<const std::uint32_t> order,
                                                             std::int64_t file_offset) {
  const ColumnSpec& spec = kMeasurementColumns[column];
  return visit_column(block, column,
                      [&](const auto& values) { return encode(values, spec, order, file_offset); });
}

// Goes through the same add_row and statistics_of as the encoder, so equal rows in any order give
// equal statistics. A count of 0 gives no minimum or maximum.
ColumnStatistics statistics_of_rows(const RowBlock& block, std::size_t column, std::size_t first,
                                    std::size_t count) {
  ColumnValues values = empty_column(kMeasurementColumns[column], false);
  visit_column(block, column, [&](const auto& rows) {
    for (std::size_t row = first; row < first + count; ++row) {
      add_row(values, rows, static_cast<std::uint32_t>(row));
    }
  });
  return statistics_of(values);
}

}  // namespace qv::tessary
