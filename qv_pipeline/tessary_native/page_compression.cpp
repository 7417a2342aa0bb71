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

}  // namespace qv::tessary
