#pragma once

// Compression of page bodies: zstd where the build has libzstd
// (QV_TESSARY_WITH_ZSTD), otherwise pages are stored uncompressed.

#include <cstdint>
#include <expected>
#include <span>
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

// A stored page body back as it was written. `codec` is the column chunk's;
// codecs this build cannot read (zstd in a build without it, others never
// written here) and bodies that do not give `uncompressed_size` bytes fail.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decompress_page(
    std::int32_t codec, std::span<const std::uint8_t> stored, std::size_t uncompressed_size);

}  // namespace qv::tessary
