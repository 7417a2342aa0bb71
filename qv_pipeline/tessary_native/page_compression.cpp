/*
 * Compresses and restores page bodies, with the codec for writing fixed at build time by
 * QV_TESSARY_WITH_ZSTD. Reading goes by the codec number stored with the column chunk instead, so
 * a zstd build also reads uncompressed pages. The size a page header claims is checked against a
 * limit before anything is allocated, and the restored body must match it exactly.
 */
#include "tessary_native/page_compression.h"

#if QV_TESSARY_WITH_ZSTD
#include <zstd.h>
#endif

namespace qv::tessary {
namespace {

#if QV_TESSARY_WITH_ZSTD
// zstd's own default: a good ratio at a speed far above what a sink produces.
constexpr int kZstdLevel = 3;
#endif

// A page body larger than this is damage, not data: no page the store
// writes comes near it.
constexpr std::size_t kMaxPageBytes = std::size_t(1) << 30;

}  // namespace

Codec page_codec() {
#if QV_TESSARY_WITH_ZSTD
  return Codec::kZstd;
#else
  return Codec::kUncompressed;
#endif
}

const char* page_codec_name() { return page_codec() == Codec::kZstd ? "ZSTD" : "UNCOMPRESSED"; }

std::expected<std::vector<std::uint8_t>, std::string> compress_page(
    const std::vector<std::uint8_t>& body) {
#if QV_TESSARY_WITH_ZSTD
  // ZSTD_compressBound gives the worst-case size, which can exceed the body's own, so
  // incompressible data still fits; the resize below drops the unused tail.
  std::vector<std::uint8_t> out(ZSTD_compressBound(body.size()));
  const std::size_t size =
      ZSTD_compress(out.data(), out.size(), body.data(), body.size(), kZstdLevel);
  if (ZSTD_isError(size)) {
    return std::unexpected(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
  }
  out.resize(size);
  return out;
#else
  return body;
#endif
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_page(
    std::int32_t codec, std::span<const std::uint8_t> stored, std::size_t uncompressed_size) {
  // Comes first because the claimed size decides the allocation below. Exactly 1 GiB still passes.
  if (uncompressed_size > kMaxPageBytes) {
    return std::unexpected("a page claims " + std::to_string(uncompressed_size) + " bytes");
  }
  if (codec == static_cast<std::int32_t>(Codec::kUncompressed)) {
    if (stored.size() != uncompressed_size) {
      return std::unexpected(std::string("an uncompressed page's sizes differ"));
    }
    return std::vector<std::uint8_t>(stored.begin(), stored.end());
  }
  if (codec == static_cast<std::int32_t>(Codec::kZstd)) {
#if QV_TESSARY_WITH_ZSTD
    // The frame says its size: a header claiming another is damage, found
    // before allocating for it.
    const unsigned long long framed = ZSTD_getFrameContentSize(stored.data(), stored.size());
    // Bytes that do not start a valid zstd frame give ZSTD_CONTENTSIZE_ERROR, which is also
    // unequal to the claimed size and fails here. A frame that omits its size goes on and is
    // checked after decompression.
    if (framed != ZSTD_CONTENTSIZE_UNKNOWN && framed != uncompressed_size) {
      return std::unexpected(std::string("a zstd page decompresses to another size"));
    }
    std::vector<std::uint8_t> body(uncompressed_size);
    const std::size_t size =
        ZSTD_decompress(body.data(), body.size(), stored.data(), stored.size());
    if (ZSTD_isError(size)) {
      return std::unexpected(std::string("zstd cannot decompress a page: ") +
                             ZSTD_getErrorName(size));
    }
    // A body too long for the buffer already failed above as a zstd error; this catches one that
    // is too short.
    if (size != uncompressed_size) {
      return std::unexpected(std::string("a zstd page decompresses to another size"));
    }
    return body;
#else
    return std::unexpected(std::string("pages are compressed with zstd, which this build lacks"));
#endif
  }
  return std::unexpected("pages are compressed with codec " + std::to_string(codec) +
                         ", which the store never writes");
}

}  // namespace qv::tessary
