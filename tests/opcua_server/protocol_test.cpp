/*
 * Checks the text lines that carry requests and replies, plus the small functions that pick the
 * script directory, the node program and the owner's idle time. Requests and replies are built by
 * the encoders, then parsed as JSON or handed to the matching readers, so both directions have to
 * agree. Hand-written lines in tables cover what the encoders do not produce, such as other
 * versions, missing members and text that is not JSON. The functions are called directly, so no
 * server or child process is involved.
 */
#include "opcua_server/protocol.h"

#include <gtest/gtest.h>

#include "opcua_server/locations.h"
#include "opcua_server/owner.h"
#include "support/test_support.h"

namespace qv::opcua {
namespace {

TEST(Protocol, ReadRequestCarriesEverythingOnOneLine) {
  ReadOptions read;
  read.endpoint = "opc.tcp://h:1/x";
  read.nodes = nlohmann::ordered_json::parse(R"({"b":"i=2","a":"i=1"})");
  // 1.5 ms lies between two whole milliseconds, so the expected 2 proves rounding up; truncation
  // would give 1.
  read.timeout_seconds = 0.0015;
  read.security.mode = "Sign";
  read.security.policy = "Basic256Sha256";
  read.security.user = "alice";
  read.security.password = "line\nbreak";
  std::string line = encode_read_request(read);
  // find returns the first line break, so finding it at the last index shows that the break inside
  // the password was escaped. A raw one would split the request in two for a reader that takes
  // line by line.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  auto request = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(request["v"], kProtocolVersion);
  EXPECT_EQ(request["op"], "read");
  EXPECT_EQ(request["endpoint"], "opc.tcp://h:1/x");
  // ordered_json keeps insertion order, so b stays before a; plain nlohmann::json would sort the
  // keys.
  EXPECT_EQ(request["nodes"].dump(), R"({"b":"i=2","a":"i=1"})");
  EXPECT_EQ(request["timeoutMs"], 2);  // rounded up, never 0
  EXPECT_EQ(request["securityMode"], "Sign");
  EXPECT_EQ(request["user"], "alice");
  EXPECT_EQ(request["password"], "line\nbreak");
  EXPECT_EQ(request["trust"], "first-use");  // unsettled means the default
  EXPECT_EQ(request_op(line), "read");
  EXPECT_EQ(request_timeout(line), std::chrono::milliseconds(2));
}

TEST(Protocol, TrustRequestCarriesEndpointTimeoutAndThumbprint) {
  TrustOptions trust;
  trust.endpoint = "opc.tcp://h:1";
  trust.timeout_seconds = 5;
  trust.thumbprint = "ab";
  std::string line = encode_trust_request(trust);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  auto request = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(request["op"], "trust");
  EXPECT_EQ(request["endpoint"], "opc.tcp://h:1");
  EXPECT_EQ(request["thumbprint"], "ab");
  EXPECT_EQ(request_timeout(line), std::chrono::milliseconds(5000));
}

struct TimeoutMemberCase {
  const char* line;
  long long ms;
};

// Reading a timeout truncates (2.5 gives 2), while encoding rounds up. A missing, negative,
// non-numeric or unparsable value gives 0, and a huge one is capped at one hour, 3600000 ms.
const TimeoutMemberCase kTimeoutMemberCases[] = {
    {R"({"v":1,"op":"read","timeoutMs":1500})", 1500},
    {R"({"v":1,"op":"read","timeoutMs":2.5})", 2},
    {R"({"v":1,"op":"read"})", 0},
    {R"({"v":1,"op":"read","timeoutMs":-4})", 0},
    {R"({"v":1,"op":"read","timeoutMs":"9"})", 0},
    {R"({"v":1,"op":"read","timeoutMs":1e300})", 3600 * 1000},  // another client's wild value
    {R"(not json)", 0},
};

TEST(Protocol, RequestTimeoutCases) {
  for (const TimeoutMemberCase& c : kTimeoutMemberCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(request_timeout(c.line).count(), c.ms);
  }
}

TEST(Protocol, NoticeAndRetiringReplyAreToldApart) {
  std::string notice = encode_starting_notice();
  ASSERT_EQ(notice.find('\n'), notice.size() - 1);
  EXPECT_TRUE(is_starting_notice(notice));
  EXPECT_FALSE(reply_retires_owner(notice));

  // The second argument marks the reply as retiring; it still decodes as an ordinary failure with
  // its reason.
  std::string retiring = encode_error_reply("no worker", true);
  EXPECT_TRUE(reply_retires_owner(retiring));
  EXPECT_FALSE(is_starting_notice(retiring));
  auto decoded = decode_reply(retiring);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "no worker");

  // Both predicates must answer false for a plain error, a success and text that does not parse,
  // rather than throw on the last.
  for (const std::string& line :
       {encode_error_reply("plain"), std::string(R"({"v":1,"ok":true,"data":{}})"),
        std::string("garbage")}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(reply_retires_owner(line));
    EXPECT_FALSE(is_starting_notice(line));
  }
}

struct ReplyCase {
  const char* line;
  const char* error;  // empty when the reply is a success
};

// The version is checked before ok, so a v 2 reply is refused although it says ok. An array parses
// but has no v, so it counts as another version; only broken JSON counts as malformed.
const ReplyCase kReplyCases[] = {
    {R"({"v":1,"ok":true,"data":{"t":{}}})", ""},
    {R"({"v":1,"ok":false,"error":"cannot connect to opc.tcp://h:1 within 1 s"})",
     "cannot connect to opc.tcp://h:1 within 1 s"},
    {R"({"v":1,"ok":false})", "the owner reported a failure without a reason"},
    {R"({"v":2,"ok":true})", "the owner speaks another protocol version"},
    {R"({"ok":true})", "the owner speaks another protocol version"},
    {R"([1])", "the owner speaks another protocol version"},
    {R"({"v":1,)", "the owner sent a malformed reply"},
};

TEST(Protocol, DecodeReplyCases) {
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.line);
    auto reply = decode_reply(c.line);
    ASSERT_EQ(reply.has_value(), std::string(c.error).empty());
    if (!reply) {
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

TEST(Protocol, EncodedRepliesDecode) {
  auto error = decode_reply(encode_error_reply("it broke"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "it broke");
  auto status = decode_reply(encode_status_reply(42, 0, "/d/owner.log"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["pid"], 42);
  // A worker pid of 0 is sent as null, so a reader cannot mistake it for a real process.
  EXPECT_TRUE((*status)["workerPid"].is_null());
}

struct OpCase {
  const char* line;
  const char* op;     // when accepted
  const char* error;  // else
};

// The version error wins over a missing op: only a line with v 1 gets as far as the op check.
const OpCase kOpCases[] = {
    {R"({"v":1,"op":"status"})", "status", ""},
    {R"({"v":2,"op":"status"})", "", "unsupported protocol version"},
    {R"({"op":"status"})", "", "unsupported protocol version"},
    {R"({"v":1})", "", "request without op"},
    {R"(status)", "", "malformed request"},
};

TEST(Protocol, RequestOpCases) {
  for (const OpCase& c : kOpCases) {
    SCOPED_TRACE(c.line);
    auto op = request_op(c.line);
    ASSERT_EQ(op.has_value(), std::string(c.error).empty());
    if (op)
      EXPECT_EQ(*op, c.op);
    else
      EXPECT_EQ(op.error(), c.error);
  }
}

TEST(Locations, ScriptsLiveUnderShareBesideBin) {
  EXPECT_EQ(test::native_separators(script_dir_for("/opt/qv/bin/qv-opcua-server")),
            test::native_separators("/opt/qv/bin/../share/qv-pipeline/opcua"));
  // A bare program name has no directory part, so the path starts from "." instead.
  EXPECT_EQ(test::native_separators(script_dir_for("qv-opcua-server")),
            test::native_separators("./../share/qv-pipeline/opcua"));
  EXPECT_EQ(node_program(std::nullopt), "node");
  EXPECT_EQ(node_program(""), "node");
  EXPECT_EQ(node_program("/usr/local/bin/node20"), "/usr/local/bin/node20");
}

struct IdleCase {
  std::optional<std::string> env;
  long seconds;
};

// The whole text must be a number above 0: "7s" is refused despite its leading digit, and every
// refused or unset value falls back to 300.
const IdleCase kIdleCases[] = {
    {std::nullopt, 300}, {"5", 5}, {"0", 300}, {"-3", 300}, {"ten", 300}, {"", 300}, {"7s", 300},
};

TEST(OwnerIdleTime, Cases) {
  for (const IdleCase& c : kIdleCases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    EXPECT_EQ(owner_idle_time(c.env).count(), c.seconds);
  }
}

}  // namespace
}  // namespace qv::opcua
