/*
 * Computes MD5 digests through OpenSSL and writes raw bytes as lowercase hex or base64; the ETag
 * text is built from the digest and hex steps.
 */
#include "tessary_tool/digest.h"

#include <openssl/evp.h>

namespace qv::tessary_tool {

Md5 md5_of(std::span<const std::uint8_t> bytes) {
  Md5 digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes take 8 + 1, and the resize drops the extra one.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string etag_of_parts(const std::vector<Md5>& parts, bool multipart) {
  if (!multipart) return parts.empty() ? hex(md5_of({})) : hex(parts.front());
  std::vector<std::uint8_t> joined;
  // The digests are joined as raw bytes, not as hex: three parts hash 48 bytes and end in "-3".
  for (const Md5& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return hex(md5_of(joined)) + "-" + std::to_string(parts.size());
}

}  // namespace qv::tessary_tool
