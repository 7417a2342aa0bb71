// The rules push decides by, without a server: which files are settled, the
// checksums objects will carry, the destination address and the keys of a
// credentials file. The Windows build has no push, so none of this there.

#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <string>
#include <vector>

#include "tessary_native/merge_plan.h"
#include "tessary_tool/digest.h"
#include "tessary_tool/s3_client.h"
#include "tessary_tool/s3_credentials.h"
#include "tessary_tool/settled_files.h"

namespace qv::test {
namespace {

using tessary::PartitionFile;
using tessary::StoreFileKind;

// The span borrows the string's storage, so it must not outlive the string. A string made from a
// literal in the call lives to the end of the full expression, long enough for md5_of around it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Digest, EtagsAsS3ServersGiveThem) {
  // One part with the flag false gives the part's own MD5 in hex, here that of the letter a.
  EXPECT_EQ(tessary_tool::etag_of_parts({tessary_tool::md5_of(bytes_of("a"))}, false),
            "0cc175b9c0f1b6a831c399e269772661");
  // With the flag true, the binary digests of the parts are joined and hashed again, and the
  // number of parts follows a dash. Two parts therefore end in -2, and the hash is not the MD5 of
  // the text ab.
  EXPECT_EQ(tessary_tool::etag_of_parts(
                {tessary_tool::md5_of(bytes_of("a")), tessary_tool::md5_of(bytes_of("b"))}, true),
            "96e024ba2074fe77e8e965ba43a704be-2");
  // The sixteen raw digest bytes are encoded, not their hex text, which is why the result has 24
  // characters.
  EXPECT_EQ(tessary_tool::base64(tessary_tool::md5_of(bytes_of(""))), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

// The expected names are compared as a whole vector, so their order counts as well as their
// presence.
struct SettledCase {
  const char* name;
  std::vector<PartitionFile> files;
  bool past_day;
  std::vector<std::string> settled;
};

PartitionFile file(const char* name, StoreFileKind kind, int tier, std::uint64_t size) {
  return PartitionFile{name, kind, tier, size, 0};
}

// Exactly the threshold: a file that just reaches this size must already count as settled, even
// while its day is not over.
const std::uint64_t kBig = tessary::kSettledBytes;

TEST(SettledFiles, Cases) {
  const PartitionFile part_a = file("part-a.parquet", StoreFileKind::kPart, 0, 100);
  const PartitionFile part_b = file("part-b.parquet", StoreFileKind::kPart, 0, 100);
  const PartitionFile merged = file("merged-t2-x.parquet", StoreFileKind::kMerged, 2, 5000);
  const PartitionFile large = file("merged-t4-y.parquet", StoreFileKind::kMerged, 4, kBig);
  const PartitionFile temporary = file(".part-c.parquet.tmp", StoreFileKind::kPartTemporary, 0, 9);
  // A marker works by being there, whatever its size: in a past day it holds back even the
  // finished merged file beside it.
  const PartitionFile marker =
      file(".merged-t2-z.parquet.merging", StoreFileKind::kMergeMarker, 0, 0);
  // In a past day the sizes decide. Two parts of 100 bytes would still be merged, so neither is
  // settled, while a part of 100 beside a merged file of 5000 is left alone, so both are settled.
  const SettledCase cases[] = {
      {"today: only what reached the settled size",
       {part_a, merged, large},
       false,
       {"merged-t4-y.parquet"}},
      {"past day compacted to one small file", {merged}, true, {"merged-t2-x.parquet"}},
      {"past day compacted beside a settled file",
       {merged, large},
       true,
       {"merged-t2-x.parquet", "merged-t4-y.parquet"}},
      {"past day not compacted: two files would still merge",
       {part_a, part_b, large},
       true,
       {"merged-t4-y.parquet"}},
      {"past day compacted, then a few late calls it would not rewrite the file for",
       {merged, part_a},
       true,
       {"merged-t2-x.parquet", "part-a.parquet"}},
      {"past day with a file being written", {merged, temporary}, true, {}},
      {"past day with an unfinished merge", {merged, marker}, true, {}},
      {"an empty partition", {}, true, {}},
  };
  for (const SettledCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    // Rows in proportion to bytes, as in the store's files.
    const auto rows_of = [](const PartitionFile& f) {
      // The row count is present for each file here, so the cases turn on file kinds, sizes and
      // the day.
      return std::optional<std::uint64_t>(f.size);
    };
    for (const PartitionFile& f : tessary_tool::settled_files(c.files, c.past_day, rows_of)) {
      names.push_back(f.name);
    }
    EXPECT_EQ(names, c.settled);
  }
}

struct UrlCase {
  const char* url;
  const char* bucket;
  const char* prefix;
  const char* message;  // empty when valid
};

TEST(ParseS3Url, Cases) {
  // The slash at the end of a prefix is dropped but those inside stay, so a/b/ becomes a/b. A
  // bucket alone means an empty prefix, with or without its slash.
  const UrlCase cases[] = {
      {"s3://plant/site", "plant", "site", ""},
      {"s3://plant/a/b/", "plant", "a/b", ""},
      {"s3://plant", "plant", "", ""},
      {"s3://plant/", "plant", "", ""},
      {"http://plant/site", "", "", "'http://plant/site' is not an address s3://BUCKET/PREFIX"},
      {"s3:///site", "", "", "'s3:///site' names no bucket"},
      {"s3://Plant/site", "", "",
       "'s3://Plant/site': a bucket name is lower-case letters, digits, '-' and '.'"},
      {"s3://plant/a\nb", "", "", "'s3://plant/a\nb': control byte in the prefix"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = tessary_tool::parse_s3_url(c.url);
    // An empty message means that the address must parse, so the row itself settles which branch
    // below is due.
    ASSERT_EQ(parsed.has_value(), std::string(c.message).empty());
    if (parsed) {
      EXPECT_EQ(parsed->bucket, c.bucket);
      EXPECT_EQ(parsed->prefix, c.prefix);
    } else {
      EXPECT_EQ(parsed.error(), c.message);
    }
  }
}

TEST(EncodeKey, KeepsSlashesAndUnreservedOnly) {
  // The equals sign of a date directory becomes %3D, while hyphen, underscore, dot and tilde pass
  // unchanged, as the unreserved marks of a URI.
  EXPECT_EQ(tessary_tool::encode_key("site/line-1/date=2026-12-15/part_a.~x.parquet"),
            "site/line-1/date%3D2026-12-15/part_a.~x.parquet");
  // A space becomes %20 and not a plus, and a real plus becomes %2B, so the two stay apart. The
  // percent sign is encoded too, so a key must go through this only once.
  EXPECT_EQ(tessary_tool::encode_key("a b+c%"), "a%20b%2Bc%25");
}

TEST(CredentialsFile, ProfilesAndTheirKeys) {
  // The sections differ in form: spaces around the equals sign or none, and line ends with or
  // without a carriage return.
  const std::string text =
      "# keys\n"
      "[default]\n"
      "aws_access_key_id = AKIA1\n"
      "aws_secret_access_key = s3cr:et\n"
      "\n"
      "[plant]\r\n"
      "aws_access_key_id=test:tester\r\n"
      "aws_secret_access_key=testing\r\n"
      "aws_session_token = tok\r\n"
      "[half]\n"
      "aws_access_key_id = only\n";
  auto plain = tessary_tool::credentials_of_profile(text, "default");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->access_key, "AKIA1");
  // The colon belongs to the secret; only the equals sign parts a name from its value.
  EXPECT_EQ(plain->secret_key, "s3cr:et");
  // A profile without a session token is complete and gives an empty one.
  EXPECT_EQ(plain->session_token, "");
  auto named = tessary_tool::credentials_of_profile(text, "plant");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->access_key, "test:tester");
  EXPECT_EQ(named->secret_key, "testing");
  // The carriage return must be cut off, or the token would be one character too long.
  EXPECT_EQ(named->session_token, "tok");
  // An access key without its secret is no usable pair, so this profile gives no credentials, just
  // like one that is not in the file.
  EXPECT_FALSE(tessary_tool::credentials_of_profile(text, "half").has_value());
  EXPECT_FALSE(tessary_tool::credentials_of_profile(text, "missing").has_value());
}

}  // namespace
}  // namespace qv::test

#endif
