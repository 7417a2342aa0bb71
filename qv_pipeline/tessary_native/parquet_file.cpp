/*
 * Assembles Parquet bytes in memory: column chunks into a row group, and the metadata into a
 * footer. encode_measurement_file joins these for the single row group of one call, while
 * encode_row_group and encode_footer can also be used separately to write a file piece by piece.
 * The offsets recorded in the metadata are absolute, so a group's bytes must land exactly at the
 * `file_offset` it was encoded for.
 */
#include "tessary_native/parquet_file.h"

#include "tessary_native/column_chunk.h"

namespace qv::tessary {
namespace {

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Least significant byte first, as Parquet requires: 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::expected<EncodedRowGroup, std::string> encode_row_group(const RowBlock& block,
                                                             std::span<const std::uint32_t> order,
                                                             bool sorted,
                                                             std::int64_t file_offset) {
  EncodedRowGroup group;
  group.metadata.num_rows = static_cast<std::int64_t>(order.size());
  group.metadata.sorted = sorted;
  for (std::size_t column = 0; column < kMeasurementColumns.size(); ++column) {
    // The chunk starts after those already in the group: with file_offset 4 and a first chunk of
    // 100 bytes, the second is encoded for offset 104. Its bytes must therefore be appended before
    // the next column is encoded.
    auto chunk = encode_column_chunk(block, column, order,
                                     file_offset + static_cast<std::int64_t>(group.bytes.size()));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    append(group.bytes, chunk->bytes);
    group.metadata.columns.push_back(std::move(chunk->metadata));
  }
  return group;
}

std::vector<std::uint8_t> encode_footer(const FileMetadata& metadata) {
  std::vector<std::uint8_t> bytes = encode_file_metadata(metadata);
  // The size is taken before the four bytes are added, so the length covers the metadata alone,
  // without itself or the magic.
  append_u32(bytes, static_cast<std::uint32_t>(bytes.size()));
  bytes.insert(bytes.end(), std::begin(kParquetMagic), std::end(kParquetMagic));
  return bytes;
}

std::vector<std::pair<std::string, std::string>> base_key_values(std::int32_t layout_version) {
  return {{"writer", kCreatedBy}, {"tessary.layout_version", std::to_string(layout_version)}};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_measurement_file(
    const MeasurementTable& table, std::int32_t layout_version) {
  std::vector<std::uint8_t> file(std::begin(kParquetMagic), std::end(kParquetMagic));
  const RowBlock block = block_of(table);
  const std::vector<std::uint32_t> order = natural_order(block);
  // The file holds just the opening magic here, so the group starts at offset 4.
  auto group = encode_row_group(block, order, false, static_cast<std::int64_t>(file.size()));
  if (!group) return std::unexpected(std::move(group.error()));
  append(file, group->bytes);
  FileMetadata metadata;
  metadata.num_rows = static_cast<std::int64_t>(order.size());
  metadata.created_by = kCreatedBy;
  // These pairs include neither kSortKey nor kCallsKey, so open_merge_input sorts such a file in
  // memory and counts it as one call.
  metadata.key_values = base_key_values(layout_version);
  metadata.row_groups.push_back(std::move(group->metadata));
  append(file, encode_footer(metadata));
  return file;
}

}  // namespace qv::tessary
