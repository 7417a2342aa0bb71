/*
 * Decodes the Parquet footer and page headers, which are Thrift structs in the compact protocol,
 * into plain Stored structs. Each reader passes read_struct a callback that picks fields by their
 * numeric id and skips the rest, so fields added by other writers do no harm. Errors collect in
 * the CompactReader instead of being returned: the nested readers may hand back half-filled
 * values, and parse_footer and parse_page_header check ok(r) once at the end before releasing a
 * result.
 */
#include "tessary_native/parquet_footer.h"

#include <limits>

#include "tessary_native/compact_reader.h"

namespace qv::tessary {
namespace {

std::int32_t read_i32(CompactReader& r, const FieldHeader& field) {
  const std::int64_t value = read_integer_field(r, field);
  // The range is checked before narrowing, since a cast alone would turn 4294967297 into 1. The 0
  // returned is only a filler, as the reader has failed by then.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    fail(r, "metadata field " + std::to_string(field.id) + " is out of range");
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

// Calls on_element for each element of a list field of the given type.
template <typename OnElement>
void read_list(CompactReader& r, const FieldHeader& field, CompactType element_type,
               OnElement on_element) {
  if (field.type != CompactType::kList) {
    fail(r, "metadata field " + std::to_string(field.id) + " is not a list");
    return;
  }
  const ListHeader list = read_list_header(r);
  // The element type matters only when there are elements, so an empty list passes whatever type
  // it declares.
  if (list.size > 0 && list.element_type != element_type) {
    fail(r, "metadata field " + std::to_string(field.id) + " is a list of another type");
    return;
  }
  // on_element must consume exactly one element, or the following ones are read from the wrong
  // position. Testing ok(r) each time keeps a damaged, huge size from looping on after the first
  // failure.
  for (std::uint32_t i = 0; i < list.size && ok(r); ++i) on_element();
}

StoredStatistics read_statistics(CompactReader& r) {
  StoredStatistics stats;
  // Kept apart until the whole struct is read, so the outcome does not depend on the order in
  // which old and current fields arrive.
  std::optional<std::string> old_min, old_max;
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        old_max = read_binary_field(r, f);
        break;
      case 2:
        old_min = read_binary_field(r, f);
        break;
      case 3:
        stats.null_count = read_integer_field(r, f);
        break;
      case 5:
        stats.max = read_binary_field(r, f);
        break;
      case 6:
        stats.min = read_binary_field(r, f);
        break;
      case 9:
        stats.nan_count = read_integer_field(r, f);
        break;
      default:
        skip_value(r, f.type);
    }
  });
  // The deprecated fields count only where the current ones are missing.
  if (!stats.min) stats.min = old_min;
  if (!stats.max) stats.max = old_max;
  return stats;
}

void read_column_metadata(CompactReader& r, StoredColumnChunk& chunk) {
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        chunk.type = read_i32(r, f);
        break;
      case 2:
        read_list(r, f, CompactType::kI32,
                  [&] { chunk.encodings.push_back(static_cast<std::int32_t>(read_zigzag(r))); });
        break;
      case 3:
        read_list(r, f, CompactType::kBinary, [&] {
          // Joins the parts of a nested column's path with dots: "a" and "b" become "a.b".
          if (!chunk.path.empty()) chunk.path += '.';
          chunk.path += read_binary(r);
        });
        break;
      case 4:
        chunk.codec = read_i32(r, f);
        break;
      case 5:
        chunk.num_values = read_integer_field(r, f);
        break;
      case 6:
        chunk.total_uncompressed_size = read_integer_field(r, f);
        break;
      case 7:
        chunk.total_compressed_size = read_integer_field(r, f);
        break;
      case 9:
        chunk.data_page_offset = read_integer_field(r, f);
        break;
      case 11:
        chunk.dictionary_page_offset = read_integer_field(r, f);
        break;
      case 12:
        chunk.statistics = read_statistics(r);
        break;
      default:
        skip_value(r, f.type);
    }
  });
}

StoredColumnChunk read_column_chunk(CompactReader& r) {
  StoredColumnChunk chunk;
  bool has_metadata = false;
  read_struct(r, [&](const FieldHeader& f) {
    if (f.id == 1) {
      (void)read_binary_field(r, f);
      // Field 1 names another file that holds the chunk's data. The name is consumed to keep the
      // reader in position, and only the fact that it was there is kept.
      chunk.in_other_file = true;
    } else if (f.id == 3 && f.type == CompactType::kStruct) {
      read_column_metadata(r, chunk);
      has_metadata = true;
    } else {
      skip_value(r, f.type);
    }
  });
  if (!has_metadata) fail(r, "a column chunk has no metadata");
  return chunk;
}

StoredRowGroup read_row_group(CompactReader& r) {
  StoredRowGroup group;
  read_struct(r, [&](const FieldHeader& f) {
    // Columns keep the order of the file, which is why first_run_time finds its column through
    // chunk_of rather than by a fixed index. The format's own sorting_columns field is skipped;
    // the merge goes by the kSortKey entry instead.
    if (f.id == 1) {
      read_list(r, f, CompactType::kStruct, [&] { group.columns.push_back(read_column_chunk(r)); });
    } else if (f.id == 3) {
      group.num_rows = read_integer_field(r, f);
    } else {
      skip_value(r, f.type);
    }
  });
  return group;
}

// The format stores the schema tree as a flat list, parents before children, and num_children
// tells how many subtrees follow an element. Fields that are absent leave the element's defaults
// in place.
StoredSchemaElement read_schema_element(CompactReader& r) {
  StoredSchemaElement element;
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        element.type = read_i32(r, f);
        break;
      case 3:
        element.repetition = read_i32(r, f);
        break;
      case 4:
        element.name = read_binary_field(r, f);
        break;
      case 5:
        element.num_children = read_i32(r, f);
        break;
      default:
        skip_value(r, f.type);
    }
  });
  return element;
}

std::pair<std::string, std::string> read_key_value(CompactReader& r) {
  // The format lets an entry omit its value, which then stays empty. key_value returns such an
  // entry as an empty string, not as nullopt.
  std::pair<std::string, std::string> entry;
  read_struct(r, [&](const FieldHeader& f) {
    if (f.id == 1)
      entry.first = read_binary_field(r, f);
    else if (f.id == 2)
      entry.second = read_binary_field(r, f);
    else
      skip_value(r, f.type);
  });
  return entry;
}

}  // namespace

std::expected<ParquetFooter, std::string> parse_footer(std::span<const std::uint8_t> bytes) {
  CompactReader r;
  r.bytes = bytes;
  ParquetFooter footer;
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        footer.version = read_i32(r, f);
        break;
      case 2:
        read_list(r, f, CompactType::kStruct,
                  [&] { footer.schema.push_back(read_schema_element(r)); });
        break;
      case 3:
        footer.num_rows = read_integer_field(r, f);
        break;
      case 4:
        read_list(r, f, CompactType::kStruct,
                  [&] { footer.row_groups.push_back(read_row_group(r)); });
        break;
      case 5:
        read_list(r, f, CompactType::kStruct,
                  [&] { footer.key_values.push_back(read_key_value(r)); });
        break;
      case 6:
        footer.created_by = read_binary_field(r, f);
        break;
      default:
        skip_value(r, f.type);
    }
  });
  // Only decoding errors are caught here: a required field that is simply absent keeps its
  // default, and bytes left over after the struct are not reported.
  if (!ok(r)) return std::unexpected("damaged footer: " + r.error);
  return footer;
}

std::optional<std::string> key_value(const ParquetFooter& footer, std::string_view key) {
  // Searches from the front, so the first entry wins if a key occurs twice. The value is returned
  // as a copy that does not depend on the footer's lifetime.
  for (const auto& [k, v] : footer.key_values) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// `bytes` may run on past the header, since a page's header length is not known beforehand;
// decoding stops at the end of the struct.
std::expected<StoredPageHeader, std::string> parse_page_header(
    std::span<const std::uint8_t> bytes) {
  CompactReader r;
  r.bytes = bytes;
  StoredPageHeader page;
  // Data and dictionary headers fill the same num_values and encoding, so page.type is needed to
  // tell which kind of page they describe.
  auto read_data_header = [&] {
    read_struct(r, [&](const FieldHeader& f) {
      switch (f.id) {
        case 1:
          page.num_values = read_i32(r, f);
          break;
        case 2:
          page.encoding = read_i32(r, f);
          break;
        case 5:
          page.statistics = read_statistics(r);
          break;
        default:
          skip_value(r, f.type);
      }
    });
  };
  auto read_dictionary_header = [&] {
    read_struct(r, [&](const FieldHeader& f) {
      if (f.id == 1)
        page.num_values = read_i32(r, f);
      else if (f.id == 2)
        page.encoding = read_i32(r, f);
      else
        skip_value(r, f.type);
    });
  };
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        page.type = read_i32(r, f);
        break;
      case 2:
        page.uncompressed_size = read_i32(r, f);
        break;
      case 3:
        page.compressed_size = read_i32(r, f);
        break;
      case 5:
        if (f.type == CompactType::kStruct)
          read_data_header();
        else
          skip_value(r, f.type);
        break;
      case 7:
        if (f.type == CompactType::kStruct)
          read_dictionary_header();
        else
          skip_value(r, f.type);
        break;
      // Version 2 data page headers, field 8 in the format, end up here too, leaving num_values
      // and encoding at their defaults.
      default:
        skip_value(r, f.type);
    }
  });
  if (!ok(r)) return std::unexpected("damaged page header: " + r.error);
  // The format stores these as signed 32-bit integers. Rejecting negatives here matters because a
  // conversion to an unsigned size would make them enormous.
  if (page.uncompressed_size < 0 || page.compressed_size < 0 || page.num_values < 0) {
    return std::unexpected(std::string("damaged page header: a negative size"));
  }
  // The position after the struct is the header's length, and so also where the page body begins
  // relative to `bytes`.
  page.header_size = r.pos;
  return page;
}

}  // namespace qv::tessary
