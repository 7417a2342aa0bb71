#pragma once

// The Parquet enumeration values the store writes (numbers fixed by the
// format's parquet.thrift) and the columns of the measurement table.

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::tessary {

enum class PhysicalType : std::int32_t { kInt64 = 2, kDouble = 5, kByteArray = 6 };
enum class Repetition : std::int32_t { kRequired = 0, kOptional = 1 };
enum class ConvertedType : std::int32_t { kUtf8 = 0, kTimestampMicros = 10 };
enum class Encoding : std::int32_t {
  kPlain = 0,
  kPlainDictionary = 2,
  kRle = 3,
  kRleDictionary = 8,
};
enum class Codec : std::int32_t { kUncompressed = 0, kZstd = 6 };
enum class PageType : std::int32_t { kDataPage = 0, kDictionaryPage = 2, kDataPageV2 = 3 };

// What a column's bytes mean beyond the physical type.
enum class LogicalKind { kNone, kString, kTimestampMicrosUtc };

struct ColumnSpec {
  std::string_view name;
  PhysicalType type;
  LogicalKind logical;
  Repetition repetition;
};

// Column order of every file; readers find columns by name, but the writer
// fills them in this order.
inline constexpr std::array<ColumnSpec, 8> kMeasurementColumns{{
    {"run_time", PhysicalType::kInt64, LogicalKind::kTimestampMicrosUtc, Repetition::kRequired},
    {"pipeline_id", PhysicalType::kByteArray, LogicalKind::kString, Repetition::kRequired},
    {"pipeline_label", PhysicalType::kByteArray, LogicalKind::kString, Repetition::kOptional},
    {"name", PhysicalType::kByteArray, LogicalKind::kString, Repetition::kRequired},
    {"value", PhysicalType::kDouble, LogicalKind::kNone, Repetition::kOptional},
    {"value_text", PhysicalType::kByteArray, LogicalKind::kString, Repetition::kOptional},
    {"source_time", PhysicalType::kInt64, LogicalKind::kTimestampMicrosUtc, Repetition::kOptional},
    {"status", PhysicalType::kByteArray, LogicalKind::kString, Repetition::kOptional},
}};

}  // namespace qv::tessary
