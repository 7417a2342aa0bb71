#pragma once

// The whole Parquet file of one measurement table: one row group, one data
// page per column.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tessary_native/measurement_rows.h"

namespace qv::tessary {

// Writer name stored as the footer's created_by and in its key-value metadata.
inline constexpr const char* kCreatedBy = "qv_tessary_native version 1.0.0";

// The file's bytes, "PAR1" to "PAR1". The layout version is recorded in the
// key-value metadata. Fails only when a page outgrows the format's 32-bit sizes
// or compression fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_measurement_file(
    const MeasurementTable& table, std::int32_t layout_version);

}  // namespace qv::tessary
