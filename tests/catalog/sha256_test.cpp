/*
 * Checks SHA-256 results against pinned digests, mostly through sha256_hex and once through the
 * raw bytes of sha256. Two tables feed the loops: one holds complete messages, the other only
 * lengths, from which the loop builds its message.
 */
#include "catalog/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace qv::catalog {
namespace {

struct DigestCase {
  const char* name;
  std::string message;
  const char* hex;
};

// The messages are 0, 3, 56, 112 and 1000000 bytes long. The last is exactly 15625 blocks of 64
// bytes, so its padding takes a block of its own.
const DigestCase kDigestCases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, StandardVectors) {
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.message), c.hex);
  }
}

TEST(Sha256, DigestBytesMatchHexText) {
  // The bytes must stand in the order of the hex text. If the first word, ba7816bf, were stored in
  // little-endian order, digest[0] would be 0xbf.
  Sha256Digest digest = sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[1], 0x78);
  EXPECT_EQ(digest[31], 0xad);
}

// Lengths around the padding boundaries: a tail of 55 bytes still fits the
// length field, 56 spills into a second block, 64 fills a block exactly. The
// digests were computed once with sha256sum and are pinned here.
struct PaddingCase {
  std::size_t length;
  const char* digest;
};

// Lengths 118 to 121 repeat the edge one block later: 119 is 64 + 55 and still fits two blocks,
// while 120 is 64 + 56 and needs a third.
const PaddingCase kPaddingCases[] = {
    {1, "7c5bd2d144fdde498406edcb9fe60ce65b0dfa5f2dd7a7617f505e3d46d68bdb"},
    {54, "42e02f762d170a816ca706f00d4ce1c9c2aa594261f9a3e6cb0ad1df407f4ff5"},
    {55, "ffe5d986d602da5ca1e5281b255f8de39c91e9933a584bb2b021ee9274492bea"},
    {56, "24485b06c396c056e179fd953bb9ac810a6817ecc552042e6c1015eb2f97f7e2"},
    {57, "b19dc18b2cebef5c1ee679fbd66242f647d962d38022157e10cfe7c5ba367270"},
    {63, "93e665f38d8f566b861f67b31c3a0737d8d390cd13197c0629c654fbf296f9a2"},
    {64, "0c774560f0959e8fa82d8e37846426f31508c24e67abb4ed2b54bf3ccb6fc4d1"},
    {65, "706954694985fdd9a2bb78431ffdf930562a42ca7ff4b68a9625d8bb79efb63e"},
    {118, "490afc7650ca6d2c462701e2c1cb09f052eee16c939979a2443b4365abd6364b"},
    {119, "0fa6ed310ab881d0254ce2828fe5d582c243bcad5ddff46e5270ee6b01c0ca0a"},
    {120, "6aafacf3f6532010ec3eab82bf2b6c9e6e57a5bbb7f537c5068963f81a8e5e62"},
    {121, "95ad7656f379c3c7c90bae0e40ed0f8810ceee1db13061b254dcf6579ed551d8"},
    {127, "c0aa849e6d066f093134b865020a7f791b295a993e51228a69aaab7863c19238"},
    {128, "0cc4ab06c3bffd51d764d0a792cdf31cb3471ec475d9678419964e1f3d97338f"},
    {129, "af0d567caf33198f4279e54297fec524c9612ed914aa9f2bb2f3a16201f58903"},
    {1000, "0109faef36b9c5f05537ed85e23386dd3999bf2d2092a6b2bf69ec21b5ec7f2d"},
};

TEST(Sha256, PaddingBoundariesMatchSha256sum) {
  for (const PaddingCase& c : kPaddingCases) {
    SCOPED_TRACE(c.length);
    // Bytes above 0x7F catch a sign-extension slip when loading message words.
    std::string message;
    // The bytes run 200, 237, 18 and so on. As 37 is odd, a value returns only after 256 steps, so
    // the bytes inside a block all differ and a mix-up in their order shows. The pinned digests
    // hold only for this formula.
    for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>((i * 37 + 200) & 0xff);
    EXPECT_EQ(sha256_hex(message), c.digest);
  }
}

}  // namespace
}  // namespace qv::catalog
