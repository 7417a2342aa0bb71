#pragma once

// Compression of page bodies: zstd where the build has libzstd
// (QV_TESSARY_WITH_ZSTD), otherwise pages are stored uncompressed.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tessary_native/parquet_schema.h"

namespace qv::tessary {

// The codec every page of this build is written with.
[[nodiscard]] Codec page_codec();

// The codec's name as Parquet readers report it ("ZSTD", "UNCOMPRESSED").
[[nodiscard]] const char* page_codec_name();

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> compress_page(
    const std::vector<std::uint8_t>& body);

}  // namespace qv::tessary
