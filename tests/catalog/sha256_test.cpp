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
  Sha256Digest digest = sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[1], 0x78);
  EXPECT_EQ(digest[31], 0xad);
}

// The digest of the file's bytes as the system's own sha256sum computes it.
std::string reference_sha256(const ::qv::test::ScratchDir& scratch, const std::string& message) {
  std::string path = scratch.write("message.bin", message);
  auto run = ::qv::test::run_program("sha256sum", {path});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, 64);
}

// Lengths around the padding boundaries: a tail of 55 bytes still fits the
// length field, 56 spills into a second block, 64 fills a block exactly.
TEST(Sha256, PaddingBoundariesMatchSha256sum) {
  ::qv::test::ScratchDir scratch;
  const std::size_t kLengths[] = {1,   54,  55,  56,  57,  63,  64,  65,
                                  118, 119, 120, 121, 127, 128, 129, 1000};
  for (std::size_t length : kLengths) {
    SCOPED_TRACE(length);
    // Bytes above 0x7F catch a sign-extension slip when loading message words.
    std::string message;
    for (std::size_t i = 0; i < length; ++i) message += static_cast<char>((i * 37 + 200) & 0xff);
    EXPECT_EQ(sha256_hex(message), reference_sha256(scratch, message));
  }
}

}  // namespace
}  // namespace qv::catalog
