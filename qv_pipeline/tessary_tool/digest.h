#pragma once

// The checksums S3 servers give as ETags, from OpenSSL's MD5: the MD5 of an
// object put whole, and for one uploaded in parts the MD5 of the parts' MD5s
// followed by "-<number of parts>".

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::tessary_tool {

using Md5 = std::array<std::uint8_t, 16>;

[[nodiscard]] Md5 md5_of(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

// The ETag of an object made of parts with these MD5s: one part's MD5 as
// is when it was put whole, else MD5(MD5_1 ... MD5_n) "-n".
[[nodiscard]] std::string etag_of_parts(const std::vector<Md5>& parts, bool multipart);

}  // namespace qv::tessary_tool
