#include "tessary_native/parquet_file.h"

#include <limits>

#include "tessary_native/column_values.h"
#include "tessary_native/definition_levels.h"
#include "tessary_native/page_compression.h"
#include "tessary_native/parquet_metadata.h"

namespace qv::tessary {
namespace {

constexpr char kMagic[] = "PAR1";

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The table column by column, in kMeasurementColumns order.
std::vector<ColumnValues> columns_of(const MeasurementTable& table) {
  std::vector<ColumnValues> columns;
  for (const ColumnSpec& spec : kMeasurementColumns) columns.push_back(empty_column(spec));
  for (const MeasurementRow& row : table.rows) {
    add_int64(columns[0], table.run_time);
    add_bytes(columns[1], table.pipeline_id);
    add_bytes(columns[2], view_of(table.pipeline_label));
    add_bytes(columns[3], row.name);
    add_double(columns[4], row.value);
    add_bytes(columns[5], view_of(row.value_text));
    add_int64(columns[6], row.source_time);
    add_bytes(columns[7], view_of(row.status));
  }
  return columns;
}

// A version 1 data page body: the definition levels (length-prefixed) of an
// optional column, then the values. No repetition levels: nothing is nested.
std::vector<std::uint8_t> page_body(const ColumnValues& column) {
  std::vector<std::uint8_t> body;
  if (column.spec.repetition == Repetition::kOptional) {
    const std::vector<std::uint8_t> levels = encode_definition_levels(column.levels);
    append_u32(body, static_cast<std::uint32_t>(levels.size()));
    append(body, levels);
  }
  append(body, column.plain);
  return body;
}

bool fits_i32(std::size_t size) {
  return size <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// Appends the column's page to the file and returns its chunk's metadata.
std::expected<ColumnChunkMetadata, std::string> append_column_chunk(std::vector<std::uint8_t>& file,
                                                                    const ColumnValues& column) {
  const std::vector<std::uint8_t> body = page_body(column);
  auto stored = compress_page(body);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!fits_i32(body.size()) || !fits_i32(stored->size()) || !fits_i32(column.row_count)) {
    return std::unexpected("column '" + std::string(column.spec.name) +
                           "' is too large for one Parquet page");
  }
  const std::vector<std::uint8_t> header = encode_page_header(DataPageHeader{
      static_cast<std::int32_t>(body.size()), static_cast<std::int32_t>(stored->size()),
      static_cast<std::int32_t>(column.row_count)});
  ColumnChunkMetadata chunk;
  chunk.spec = column.spec;
  chunk.codec = page_codec();
  chunk.num_values = column.row_count;
  chunk.total_uncompressed_size = static_cast<std::int64_t>(header.size() + body.size());
  chunk.total_compressed_size = static_cast<std::int64_t>(header.size() + stored->size());
  chunk.data_page_offset = static_cast<std::int64_t>(file.size());
  chunk.statistics = statistics_of(column);
  append(file, header);
  append(file, *stored);
  return chunk;
}

FileMetadata file_metadata(const MeasurementTable& table, std::int32_t layout_version) {
  FileMetadata metadata;
  metadata.num_rows = static_cast<std::int64_t>(table.rows.size());
  metadata.created_by = kCreatedBy;
  metadata.key_values = {{"writer", kCreatedBy},
                         {"tessary.layout_version", std::to_string(layout_version)}};
  return metadata;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_measurement_file(
    const MeasurementTable& table, std::int32_t layout_version) {
  std::vector<std::uint8_t> file(kMagic, kMagic + 4);
  FileMetadata metadata = file_metadata(table, layout_version);
  for (const ColumnValues& column : columns_of(table)) {
    auto chunk = append_column_chunk(file, column);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    metadata.columns.push_back(std::move(*chunk));
  }
  const std::vector<std::uint8_t> footer = encode_file_metadata(metadata);
  append(file, footer);
  append_u32(file, static_cast<std::uint32_t>(footer.size()));
  file.insert(file.end(), kMagic, kMagic + 4);
  return file;
}

}  // namespace qv::tessary
