/*
 * Turns plain structs into the Thrift compact bytes of page headers and of the footer. Each
 * encoder fills one CompactWriter that the helpers append to, so the order of calls is the order
 * of the bytes. Every struct needs its own end_struct, and a list's count goes out before its
 * elements and must match them. Field ids rise within each struct. The footer length and magic
 * that read_footer expects are not part of the result.
 */
#include "tessary_native/parquet_metadata.h"

#include "tessary_native/compact_writer.h"

namespace qv::tessary {
namespace {

// Footer format version: 2 announces logical types in the schema.
constexpr std::int32_t kFormatVersion = 2;

std::int32_t as_i32(auto value) { return static_cast<std::int32_t>(value); }

// Writes null_count even when it is 0, so a reader can tell "no nulls" from "not counted". An
// absent bound leaves out both its value and its flag.
void write_statistics(CompactWriter& w, std::int16_t field_id, const ColumnStatistics& stats) {
  begin_struct_field(w, field_id);
  write_i64_field(w, 3, stats.null_count);
  if (stats.max_value) write_binary_field(w, 5, *stats.max_value);
  if (stats.min_value) write_binary_field(w, 6, *stats.min_value);
  // Fields 7 and 8 mark the bounds as exact values, not shortened ones, so each is written only
  // along with its bound.
  if (stats.max_value) write_bool_field(w, 7, true);
  if (stats.min_value) write_bool_field(w, 8, true);
  if (stats.nan_count) write_i64_field(w, 9, *stats.nan_count);
  end_struct(w);
}

// Must not be called with kNone: whatever is not kString lands in the timestamp branch.
// write_schema_leaf checks this first.
void write_logical_type(CompactWriter& w, LogicalKind kind) {
  begin_struct_field(w, 10);
  if (kind == LogicalKind::kString) {
    begin_struct_field(w, 1);  // STRING: an empty struct
    end_struct(w);
  } else {
    begin_struct_field(w, 8);      // TIMESTAMP
    write_bool_field(w, 1, true);  // isAdjustedToUTC
    begin_struct_field(w, 2);      // unit
    begin_struct_field(w, 2);      // MICROS: an empty struct
    end_struct(w);
    end_struct(w);
    end_struct(w);
  }
  end_struct(w);
}

// The root carries a child count and no physical type, which marks it as a group. Exactly that
// many leaves must follow.
void write_schema_root(CompactWriter& w, std::size_t children) {
  begin_struct_element(w);
  write_binary_field(w, 4, "schema");
  write_i32_field(w, 5, as_i32(children));
  end_struct(w);
}

// Both the logical type and the older converted type, so that readers that
// only know the latter still see strings and timestamps.
void write_schema_leaf(CompactWriter& w, const ColumnSpec& spec) {
  begin_struct_element(w);
  write_i32_field(w, 1, as_i32(spec.type));
  write_i32_field(w, 3, as_i32(spec.repetition));
  write_binary_field(w, 4, spec.name);
  if (spec.logical == LogicalKind::kString) {
    write_i32_field(w, 6, as_i32(ConvertedType::kUtf8));
  } else if (spec.logical == LogicalKind::kTimestampMicrosUtc) {
    write_i32_field(w, 6, as_i32(ConvertedType::kTimestampMicros));
  }
  if (spec.logical != LogicalKind::kNone) write_logical_type(w, spec.logical);
  end_struct(w);
}

void write_column_metadata(CompactWriter& w, std::int16_t field_id,
                           const ColumnChunkMetadata& column) {
  begin_struct_field(w, field_id);
  write_i32_field(w, 1, as_i32(column.spec.type));
  const bool has_levels = column.spec.repetition == Repetition::kOptional;
  // The count precedes the elements, so it has to mirror the conditions below. An optional column
  // with a dictionary gives 1 + 1 + 1 = 3 (PLAIN, RLE, RLE_DICTIONARY), a required one without
  // gives 1. PLAIN stays listed beside a dictionary because the dictionary page itself is PLAIN.
  const std::uint32_t encodings = 1 + (has_levels ? 1 : 0) + (column.dictionary ? 1 : 0);
  begin_list_field(w, 2, CompactType::kI32, encodings);
  write_i32_element(w, as_i32(Encoding::kPlain));
  if (has_levels) write_i32_element(w, as_i32(Encoding::kRle));
  if (column.dictionary) write_i32_element(w, as_i32(Encoding::kRleDictionary));
  begin_list_field(w, 3, CompactType::kBinary, 1);
  write_binary_element(w, column.spec.name);
  write_i32_field(w, 4, as_i32(column.codec));
  // Nulls count too: read_row_group refuses a chunk whose count differs from its group's num_rows.
  write_i64_field(w, 5, column.num_values);
  write_i64_field(w, 6, column.total_uncompressed_size);
  write_i64_field(w, 7, column.total_compressed_size);
  write_i64_field(w, 9, column.data_page_offset);
  if (column.dictionary) write_i64_field(w, 11, column.dictionary_page_offset);
  write_statistics(w, 12, column.statistics);
  end_struct(w);
}

// Rows sorted by name, then run_time: kMeasurementColumns positions 3 and 0.
void write_sorting_columns(CompactWriter& w) {
  begin_list_field(w, 4, CompactType::kStruct, 2);
  for (std::int32_t column : {3, 0}) {
    begin_struct_element(w);
    write_i32_field(w, 1, column);
    write_bool_field(w, 2, false);  // descending
    write_bool_field(w, 3, false);  // nulls_first
    end_struct(w);
  }
}

// Chunks must come in schema order, because map_columns takes a leaf's position as the position of
// its chunk. The sizes are summed while the chunks are written, since fields 2 and 6 follow them.
void write_row_group(CompactWriter& w, const RowGroupMetadata& group, std::int16_t ordinal) {
  std::int64_t uncompressed = 0;
  std::int64_t compressed = 0;
  begin_struct_element(w);
  begin_list_field(w, 1, CompactType::kStruct, static_cast<std::uint32_t>(group.columns.size()));
  for (const ColumnChunkMetadata& column : group.columns) {
    begin_struct_element(w);
    // The column metadata lives only in the footer, so the offset is 0.
    write_i64_field(w, 2, 0);
    write_column_metadata(w, 3, column);
    end_struct(w);
    uncompressed += column.total_uncompressed_size;
    compressed += column.total_compressed_size;
  }
  write_i64_field(w, 2, uncompressed);
  write_i64_field(w, 3, group.num_rows);
  if (group.sorted) write_sorting_columns(w);
  if (!group.columns.empty()) {
    const ColumnChunkMetadata& first = group.columns.front();
    // The group begins at its first page, which is the dictionary page when there is one.
    write_i64_field(w, 5, first.dictionary ? first.dictionary_page_offset : first.data_page_offset);
  }
  write_i64_field(w, 6, compressed);
  // The i16 is put together by hand from a field header and a zigzag varint: ordinal 3 goes out as
  // 6.
  write_field_header(w, 7, CompactType::kI16);
  write_varint(w, zigzag(ordinal));
  end_struct(w);
}

}  // namespace

std::vector<std::uint8_t> encode_page_header(const DataPageHeader& header) {
  CompactWriter w;
  write_i32_field(w, 1, as_i32(PageType::kDataPage));
  write_i32_field(w, 2, header.uncompressed_size);
  write_i32_field(w, 3, header.compressed_size);
  begin_struct_field(w, 5);
  write_i32_field(w, 1, header.num_values);
  write_i32_field(w, 2, as_i32(header.encoding));
  // The format makes both level encodings mandatory, so they are written for required columns as
  // well.
  write_i32_field(w, 3, as_i32(Encoding::kRle));
  write_i32_field(w, 4, as_i32(Encoding::kRle));
  if (header.statistics) write_statistics(w, 5, *header.statistics);
  end_struct(w);
  // Closes the outermost struct, which a new CompactWriter has open without any begin call.
  end_struct(w);
  return std::move(w.bytes);
}

std::vector<std::uint8_t> encode_dictionary_page_header(const DictionaryPageHeader& header) {
  CompactWriter w;
  write_i32_field(w, 1, as_i32(PageType::kDictionaryPage));
  write_i32_field(w, 2, header.uncompressed_size);
  write_i32_field(w, 3, header.compressed_size);
  begin_struct_field(w, 7);
  write_i32_field(w, 1, header.num_values);
  write_i32_field(w, 2, as_i32(Encoding::kPlain));
  end_struct(w);
  end_struct(w);
  return std::move(w.bytes);
}

std::vector<std::uint8_t> encode_file_metadata(const FileMetadata& metadata) {
  CompactWriter w;
  write_i32_field(w, 1, kFormatVersion);
  // One more than the columns, for the root: eight columns make a list of 9.
  begin_list_field(w, 2, CompactType::kStruct,
                   static_cast<std::uint32_t>(kMeasurementColumns.size() + 1));
  write_schema_root(w, kMeasurementColumns.size());
  for (const ColumnSpec& spec : kMeasurementColumns) write_schema_leaf(w, spec);
  write_i64_field(w, 3, metadata.num_rows);
  begin_list_field(w, 4, CompactType::kStruct,
                   static_cast<std::uint32_t>(metadata.row_groups.size()));
  for (std::size_t i = 0; i < metadata.row_groups.size(); ++i) {
    write_row_group(w, metadata.row_groups[i], static_cast<std::int16_t>(i));
  }
  begin_list_field(w, 5, CompactType::kStruct,
                   static_cast<std::uint32_t>(metadata.key_values.size()));
  for (const auto& [key, value] : metadata.key_values) {
    begin_struct_element(w);
    write_binary_field(w, 1, key);
    write_binary_field(w, 2, value);
    end_struct(w);
  }
  write_binary_field(w, 6, metadata.created_by);
  // Type-defined order for every column: the statistics' min and max may be
  // used for pruning.
  begin_list_field(w, 7, CompactType::kStruct,
                   static_cast<std::uint32_t>(kMeasurementColumns.size()));
  // Leaves only, so 8 entries where the schema list has 9. Each is a union with field 1 set to an
  // empty struct.
  for (std::size_t i = 0; i < kMeasurementColumns.size(); ++i) {
    begin_struct_element(w);
    begin_struct_field(w, 1);
    end_struct(w);
    end_struct(w);
  }
  end_struct(w);
  return std::move(w.bytes);
}

}  // namespace qv::tessary
