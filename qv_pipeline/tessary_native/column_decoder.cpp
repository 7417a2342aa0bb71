/*
 * Reads the pages of one column chunk and appends their values to the matching column of a row
 * block. The page loop parses a header, cuts out and decompresses the body, and either keeps it as
 * the chunk's dictionary or decodes it as data. Data decoding first reads the definition levels,
 * which tell how many values are stored, then walks the rows and takes a null, a plain value or a
 * dictionary entry for each. Failures travel up as text, and the entry point adds the column's
 * name. Rows appended before a failure stay in the block, so a caller must not take its contents
 * as complete.
 */
#include "tessary_native/column_decoder.h"

#include <cstring>
#include <optional>
#include <variant>

#include "tessary_native/page_compression.h"
#include "tessary_native/parquet_schema.h"
#include "tessary_native/rle_hybrid.h"

namespace qv::tessary {
namespace {

using Bytes = std::span<const std::uint8_t>;

// More values than any page the store writes (at most kRowsPerPage rows;
// version 1.0 wrote a call's rows as one page): a damaged header, which must
// not make the reader allocate gigabytes.
constexpr std::int32_t kMaxPageValues = 1 << 24;

template <typename Column>
std::size_t row_count_of(const Column& column) {
  return column.present.size();
}

// The caller must have checked that four bytes are there; indexing a span does not check.
std::uint32_t read_u32(Bytes bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t(bytes[at + i]) << (8 * i);
  return value;
}

// PLAIN values of one physical type, read one after the other.
struct PlainValues {
  Bytes bytes;
  // Never passes the end: each read compares with the bytes left before it moves on, so
  // `bytes.size() - pos` cannot wrap.
  std::size_t pos = 0;

  template <typename T>
  std::expected<T, std::string> fixed() {
    if (bytes.size() - pos < sizeof(T)) return std::unexpected(std::string("values end early"));
    std::uint64_t bits = 0;
    // Builds the number from its lowest byte up, then memcpy takes over the bit pattern, which
    // also works for a double. T can be at most 8 bytes wide.
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint64_t(bytes[pos + i]) << (8 * i);
    pos += sizeof(T);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // A 4-byte length, then that many bytes. The view points into the page body and is valid only as
  // long as that is.
  std::expected<std::string_view, std::string> text() {
    if (bytes.size() - pos < 4) return std::unexpected(std::string("values end early"));
    const std::uint32_t size = read_u32(bytes, pos);
    pos += 4;
    if (bytes.size() - pos < size) return std::unexpected(std::string("values end early"));
    std::string_view value(reinterpret_cast<const char*>(bytes.data() + pos), size);
    pos += size;
    return value;
  }
};

// The dictionary page's entries, as a column of their own.
template <typename Column>
struct DecodedDictionary {
  Column entries;
  // Ids must be below this; it is the bound checked before an entry is used.
  std::size_t size = 0;
};

// Reads one stored value and appends it as present. Nulls never come this way, since PLAIN holds
// no bytes for them.
template <typename T>
std::expected<void, std::string> append_plain(FixedColumn<T>& column, PlainValues& in) {
  auto value = in.fixed<T>();
  if (!value) return std::unexpected(std::move(value.error()));
  append_value(column, std::optional<T>(*value));
  return {};
}

std::expected<void, std::string> append_plain(TextColumn& column, PlainValues& in) {
  auto value = in.text();
  if (!value) return std::unexpected(std::move(value.error()));
  append_text(column, *value);
  return {};
}

// A null still takes a row of the column; skipping it would shift the rows after it.
template <typename T>
void append_null(FixedColumn<T>& column) {
  append_value(column, std::optional<T>());
}
void append_null(TextColumn& column) { append_text(column, std::nullopt); }

// Does not check `id`; the caller compares it with the dictionary's size first.
template <typename T>
void append_entry(FixedColumn<T>& column, const FixedColumn<T>& entries, std::uint32_t id) {
  append_value(column, std::optional<T>(entries.values[id]));
}
void append_entry(TextColumn& column, const TextColumn& entries, std::uint32_t id) {
  append_text(column, text_at(entries, id));
}

// Dictionary entries are PLAIN values without levels. A body shorter than the header's count fails
// at the first missing entry.
template <typename Column>
std::expected<DecodedDictionary<Column>, std::string> read_dictionary(Bytes body,
                                                                      std::int32_t entries) {
  DecodedDictionary<Column> dictionary;
  PlainValues in{body};
  for (std::int32_t i = 0; i < entries; ++i) {
    if (auto added = append_plain(dictionary.entries, in); !added) {
      return std::unexpected("dictionary page: " + added.error());
    }
  }
  dictionary.size = static_cast<std::size_t>(entries);
  return dictionary;
}

// Definition levels of a version 1 page: 4-byte length, then the runs.
std::expected<std::vector<std::uint32_t>, std::string> read_levels(Bytes body, std::size_t count,
                                                                   std::size_t& consumed) {
  if (body.size() < 4) return std::unexpected(std::string("definition levels end early"));
  const std::uint32_t size = read_u32(body, 0);
  // The length covers the runs without its own 4 bytes: a 10-byte body has room for at most 6.
  if (body.size() - 4 < size) return std::unexpected(std::string("definition levels end early"));
  auto levels = decode_hybrid(body.subspan(4, size), 1, count);
  if (!levels) return std::unexpected("definition levels: " + levels.error());
  // Tells the caller where the values begin; set only on success.
  consumed = 4 + size;
  return levels;
}

template <typename Column>
struct ChunkState {
  // The block's column, which may hold rows from before this chunk; `rows` counts only this
  // chunk's, nulls included.
  Column& column;
  const ChunkLayout& layout;
  std::optional<DecodedDictionary<Column>> dictionary;
  std::int64_t rows = 0;
};

// Decodes one decompressed page body. `count` is the number of rows and `present` the number of
// values really stored; the two differ by the nulls.
template <typename Column>
std::expected<void, std::string> decode_data_page(ChunkState<Column>& state,
                                                  const StoredPageHeader& page, Bytes body) {
  const auto count = static_cast<std::size_t>(page.num_values);
  std::vector<std::uint32_t> levels;
  std::size_t consumed = 0;
  if (state.layout.optional) {
    auto read = read_levels(body, count, consumed);
    if (!read) return std::unexpected(std::move(read.error()));
    levels = std::move(*read);
  }
  std::size_t present = count;
  if (state.layout.optional) {
    present = 0;
    for (std::uint32_t level : levels) {
      // A repeated run stores its value in a whole byte even at width 1, so a larger number can
      // turn up. Summed below, it would make `present` too high.
      if (level > 1) return std::unexpected(std::string("a definition level above 1"));
      // Adding the levels counts the present rows: 1 0 1 1 gives 3 of 4.
      present += level;
    }
  }
  // `consumed` is still 0 for a column without levels, so the values then start at the first byte.
  Bytes values = body.subspan(consumed);
  std::vector<std::uint32_t> ids;
  PlainValues plain{values};
  // Both encodings are read alike: a byte with the id width, then the runs.
  const bool by_dictionary = page.encoding == static_cast<std::int32_t>(Encoding::kRleDictionary) ||
                             page.encoding == static_cast<std::int32_t>(Encoding::kPlainDictionary);
  if (by_dictionary) {
    if (!state.dictionary)
      return std::unexpected(std::string("dictionary ids without a dictionary"));
    if (values.empty()) return std::unexpected(std::string("dictionary ids end early"));
    // Only present rows have an id, so `present` and not `count` ids are asked for.
    auto decoded = decode_hybrid(values.subspan(1), values[0], present);
    if (!decoded) return std::unexpected("dictionary ids: " + decoded.error());
    ids = std::move(*decoded);
  } else if (page.encoding != static_cast<std::int32_t>(Encoding::kPlain)) {
    return std::unexpected("values in encoding " + std::to_string(page.encoding) +
                           ", which the store never writes");
  }
  // Moves on only for present rows. With levels 1 0 1 and ids 4 2, the rows become entry 4, null,
  // entry 2.
  std::size_t next_id = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (state.layout.optional && levels[i] == 0) {
      append_null(state.column);
      continue;
    }
    if (!by_dictionary) {
      if (auto added = append_plain(state.column, plain); !added) return added;
      continue;
    }
    const std::uint32_t id = ids[next_id++];
    // The id width allows more than the dictionary holds: with 5 entries, 3 bits can still say 7.
    if (id >= state.dictionary->size)
      return std::unexpected(std::string("a dictionary id out of range"));
    append_entry(state.column, state.dictionary->entries, id);
  }
  // Leftover bytes mean that the header's count or the levels do not match the values.
  if (!by_dictionary && plain.pos != values.size()) {
    return std::unexpected(std::string("bytes left after the values"));
  }
  return {};
}

template <typename Column>
std::expected<void, std::string> decode_pages(Column& column, Bytes bytes,
                                              const ChunkLayout& layout,
                                              const PageCallback& on_page) {
  ChunkState<Column> state{column, layout, std::nullopt};
  std::size_t pos = 0;
  // Ends when the promised rows are read, not when the bytes run out, so anything after the last
  // needed page is not looked at.
  while (state.rows < layout.num_values) {
    if (pos >= bytes.size()) return std::unexpected(std::string("pages end before their rows"));
    auto page = parse_page_header(bytes.subspan(pos));
    if (!page) return std::unexpected(std::move(page.error()));
    pos += page->header_size;
    // Checked before the subspan, which must not reach past the end. A negative size becomes a
    // huge number in the cast and fails here too.
    if (bytes.size() - pos < static_cast<std::size_t>(page->compressed_size)) {
      return std::unexpected(std::string("a page ends past its column"));
    }
    const Bytes stored = bytes.subspan(pos, static_cast<std::size_t>(page->compressed_size));
    // Moved past the body already here, so that the `continue` paths below start at the next
    // header.
    pos += stored.size();
    if (page->type == static_cast<std::int32_t>(PageType::kDataPageV2)) {
      return std::unexpected(std::string("a version 2 data page, which the store never writes"));
    }
    if (page->type != static_cast<std::int32_t>(PageType::kDataPage) &&
        page->type != static_cast<std::int32_t>(PageType::kDictionaryPage)) {
      continue;  // index pages say nothing about the values
    }
    auto body =
        decompress_page(layout.codec, stored, static_cast<std::size_t>(page->uncompressed_size));
    if (!body) return std::unexpected(std::move(body.error()));
    if (page->type == static_cast<std::int32_t>(PageType::kDictionaryPage)) {
      // One dictionary serves the whole chunk, so a second one, or one after rows were decoded, is
      // refused.
      if (state.dictionary || state.rows > 0) {
        return std::unexpected(std::string("a dictionary page after the first page"));
      }
      auto dictionary = read_dictionary<Column>(*body, page->num_values);
      if (!dictionary) return std::unexpected(std::move(dictionary.error()));
      state.dictionary = std::move(*dictionary);
      continue;
    }
    // Checked before decoding, so a page cannot add more rows than the chunk's layout declares.
    if (page->num_values > layout.num_values - state.rows) {
      return std::unexpected(std::string("pages hold more values than their column"));
    }
    if (page->num_values > kMaxPageValues) {
      return std::unexpected("a page claims " + std::to_string(page->num_values) + " values");
    }
    // Taken before the page is appended. It is a position in the block's column, not in the chunk,
    // and so counts rows from earlier chunks.
    const std::size_t first_row = row_count_of(column);
    if (auto decoded = decode_data_page(state, *page, *body); !decoded) return decoded;
    state.rows += page->num_values;
    // The callback may be empty. It runs only for data pages, after their rows are in the column.
    if (on_page) on_page(*page, first_row, static_cast<std::size_t>(page->num_values));
  }
  return {};
}

}  // namespace

// The visitor picks the typed column, which fixes the template for all the steps below it.
std::expected<void, std::string> decode_column_chunk(Bytes bytes, const ChunkLayout& layout,
                                                     RowBlock& block, const PageCallback& on_page) {
  auto result = visit_column(block, layout.column, [&](auto& column) {
    return decode_pages(column, bytes, layout, on_page);
  });
  if (!result) {
    return std::unexpected("column '" + std::string(kMeasurementColumns[layout.column].name) +
                           "': " + result.error());
  }
  return {};
}

}  // namespace qv::tessary
