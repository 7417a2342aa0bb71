/*
 * Checks how an argument list becomes a parsed invocation or one exact error text, and how choices
 * the command line leaves open are settled afterwards. Most tests run over a table: a row holds
 * the input and the expected message, an empty message stands for success, and SCOPED_TRACE names
 * the row in a failure. Parsing has to come first, because settle_trust and
 * settle_security_environment work on the options that parse_command_line filled in. Environment
 * values and password file text are handed in from the rows, so the expected results do not hang
 * on the variables of the machine running the tests.
 */
#include "opcua_server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::opcua {
namespace {

// Both constants are valid input, so a row that adds one bad option to them is refused for that
// option and not for its endpoint or nodes.
const std::string kNodes = R"({"t":"ns=1;s=Temperature","now":"i=2258"})";
const std::string kEndpoint = "opc.tcp://127.0.0.1:4840/qv-demo";

// args starts at the subcommand; the program name is not part of it. An empty vector is therefore
// a call without a command.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // empty when the line is accepted
};

// The messages are compared whole, so a change of wording in the parser needs the same change
// here. "option without value" also lacks --nodes, which pins that the missing value is reported
// first. The row with --password expects only the option's name in the message, so the secret
// typed after it is not echoed. Limits are probed just outside the range: depth 0 for 1 to 64, and
// 20001 nodes for a maximum of 20000.
const CommandCase kCommandCases[] = {
    {"read", {"read", "--endpoint", kEndpoint, "--nodes", kNodes}, ""},
    {"engine form",
     {"read", "--compact", "--endpoint", kEndpoint, "--nodes", kNodes, "--timeout", "1.0"},
     ""},
    {"status", {"status"}, ""},
    {"stop", {"stop"}, ""},
    {"help", {"--help"}, ""},
    {"read help", {"read", "--help"}, ""},
    {"owner", {"owner", "--dir", "/tmp/x"}, ""},
    {"nothing", {}, "missing command"},
    {"unknown command", {"write"}, "unknown command 'write'"},
    {"status extra", {"status", "now"}, "unexpected argument 'now'"},
    {"owner without dir", {"owner"}, "owner needs --dir PATH"},
    {"missing endpoint", {"read", "--nodes", kNodes}, "missing --endpoint"},
    {"missing nodes", {"read", "--endpoint", kEndpoint}, "missing --nodes"},
    {"option without value", {"read", "--endpoint"}, "option --endpoint needs a value"},
    {"unknown option",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--verbose", "1"},
     "unexpected argument '--verbose'"},
    {"password on the command line",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--password", "secret"},
     "unexpected argument '--password'"},
    {"not opc.tcp",
     {"read", "--endpoint", "http://x", "--nodes", kNodes},
     "--endpoint must start with opc.tcp://, got 'http://x'"},
    {"bad timeout",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--timeout", "soon"},
     "--timeout must be a number of seconds above 0 and at most 3600, got 'soon'"},
    {"bad mode",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--security-mode", "Encrypt"},
     "--security-mode must be None, Sign or SignAndEncrypt, got 'Encrypt'"},
    {"bad policy",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--security-mode", "Sign",
      "--security-policy", "Rot13"},
     "unknown --security-policy 'Rot13'"},
    {"policy without mode",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--security-policy", "Basic256Sha256"},
     "--security-policy Basic256Sha256 needs --security-mode Sign or SignAndEncrypt"},
    {"signing without policy",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--security-mode", "Sign",
      "--security-policy", "None"},
     "--security-mode Sign needs a --security-policy"},
    {"password file without user",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--password-file", "/tmp/p"},
     "--password-file needs --user"},
    {"strict trust", {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--trust", "strict"}, ""},
    {"unknown trust",
     {"read", "--endpoint", kEndpoint, "--nodes", kNodes, "--trust", "always"},
     "--trust must be first-use or strict, got 'always'"},
    {"trust", {"trust", "--endpoint", kEndpoint}, ""},
    {"trust help", {"trust", "--help"}, ""},
    {"trust with everything",
     {"trust", "--endpoint", kEndpoint, "--timeout", "9", "--thumbprint",
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01"},
     ""},
    {"trust without endpoint", {"trust"}, "missing --endpoint"},
    {"trust of no opc.tcp endpoint",
     {"trust", "--endpoint", "https://x"},
     "--endpoint must start with opc.tcp://, got 'https://x'"},
    {"short thumbprint",
     {"trust", "--endpoint", kEndpoint, "--thumbprint", "abcd"},
     "--thumbprint must be a SHA-1 thumbprint of 40 hexadecimal digits, got 'abcd'"},
    {"thumbprint of no hexadecimal",
     {"trust", "--endpoint", kEndpoint, "--thumbprint", std::string(40, 'g')},
     "--thumbprint must be a SHA-1 thumbprint of 40 hexadecimal digits, got "
     "'gggggggggggggggggggggggggggggggggggggggg'"},
    {"trust read options",
     {"trust", "--endpoint", kEndpoint, "--nodes", kNodes},
     "unexpected argument '--nodes'"},
    {"browse", {"browse", "--endpoint", kEndpoint}, ""},
    {"browse help", {"browse", "--help"}, ""},
    {"browse without endpoint", {"browse", "--json"}, "missing --endpoint"},
    {"browse depth zero",
     {"browse", "--endpoint", kEndpoint, "--depth", "0"},
     "--depth must be a whole number from 1 to 64, got '0'"},
    {"browse depth not a number",
     {"browse", "--endpoint", kEndpoint, "--depth", "2x"},
     "--depth must be a whole number from 1 to 64, got '2x'"},
    {"browse too many nodes",
     {"browse", "--endpoint", kEndpoint, "--max-nodes", "20001"},
     "--max-nodes must be a whole number from 1 to 20000, got '20001'"},
    {"browse empty node",
     {"browse", "--endpoint", kEndpoint, "--node", ""},
     "--node must be a NodeId text"},
    {"browse bad mode",
     {"browse", "--endpoint", kEndpoint, "--security-mode", "Encrypt"},
     "--security-mode must be None, Sign or SignAndEncrypt, got 'Encrypt'"},
    {"browse password file without user",
     {"browse", "--endpoint", kEndpoint, "--password-file", "/tmp/p"},
     "--password-file needs --user"},
    {"browse nodes",
     {"browse", "--endpoint", kEndpoint, "--nodes", kNodes},
     "unexpected argument '--nodes'"},
};

// Success and message are checked apart: first whether the line was accepted at all, then, for a
// refused line, the exact text.
TEST(ParseCommandLine, Cases) {
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    auto result = parse_command_line(c.args);
    // ASSERT leaves the whole test at the first row with the wrong outcome, so later rows are not
    // run. The error is streamed only when there is no value, since an accepted result has no
    // error to read.
    ASSERT_EQ(result.has_value(), std::string(c.message).empty()) << (result ? "" : result.error());
    if (!result) {
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

// Follows a full read line into the options. No policy is given, so the one expected below has to
// be derived from the signing mode.
TEST(ParseCommandLine, ReadKeepsOptionsAndNodeOrder) {
  // The node names are z and then a on purpose: a container that sorts its keys would turn them
  // round, and alphabetical input could not show that.
  std::vector<std::string> args{"read",           "--compact", "--endpoint",
                                kEndpoint,        "--nodes",   R"({"z":"i=1","a":"i=2"})",
                                "--timeout",      "2.5",       "--security-mode",
                                "SignAndEncrypt", "--user",    "alice"};
  auto result = parse_command_line(args);
  ASSERT_TRUE(result) << result.error();
  const ReadOptions& read = result->read;
  EXPECT_EQ(result->action, Action::kRead);
  EXPECT_TRUE(read.compact);
  EXPECT_EQ(read.endpoint, kEndpoint);
  // Comparing the dumped text checks order as well as content. Comparing two JSON objects that
  // sort their keys would miss a lost order.
  EXPECT_EQ(read.nodes.dump(), R"({"z":"i=1","a":"i=2"})");
  EXPECT_DOUBLE_EQ(read.timeout_seconds, 2.5);
  EXPECT_EQ(read.security.mode, "SignAndEncrypt");
  EXPECT_EQ(read.security.policy, "Basic256Sha256");  // the default with signing
  EXPECT_EQ(read.security.user, "alice");
}

// Two lines are parsed: the shortest accepted one, which shows the defaults, and one that sets
// many options, which shows that each value lands in its own field.
TEST(ParseCommandLine, BrowseKeepsItsOptionsAndDefaultsToTheObjectsFolder) {
  auto plain = parse_command_line(std::vector<std::string>{"browse", "--endpoint", kEndpoint});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->action, Action::kBrowse);
  // No --node was given, so this is the default start node, the Objects folder of the test's name.
  EXPECT_EQ(plain->browse.node, "i=85");
  EXPECT_FALSE(plain->browse.json);

  // The values differ from one another where they could be mixed up, such as depth 5, 20 nodes and
  // a timeout of 2. --user has to be there because --password-file is refused without it.
  auto full = parse_command_line(std::vector<std::string>{"browse",
                                                          "--endpoint",
                                                          kEndpoint,
                                                          "--node",
                                                          "nsu=urn:x;s=Line1",
                                                          "--depth",
                                                          "5",
                                                          "--max-nodes",
                                                          "20",
                                                          "--json",
                                                          "--timeout",
                                                          "2",
                                                          "--security-mode",
                                                          "Sign",
                                                          "--user",
                                                          "alice",
                                                          "--password-file",
                                                          "/tmp/p",
                                                          "--trust",
                                                          "strict"});
  ASSERT_TRUE(full) << full.error();
  const BrowseOptions& browse = full->browse;
  EXPECT_EQ(browse.node, "nsu=urn:x;s=Line1");
  EXPECT_EQ(browse.depth, 5);
  EXPECT_EQ(browse.max_nodes, 20);
  EXPECT_TRUE(browse.json);
  EXPECT_DOUBLE_EQ(browse.timeout_seconds, 2);
  // The line sets only --security-mode Sign. Browse thus fills in the same default policy as read
  // does.
  EXPECT_EQ(browse.security.policy, "Basic256Sha256");
  EXPECT_EQ(browse.security.password_file, "/tmp/p");
  EXPECT_EQ(browse.trust, "strict");
}

// The table above shows only that such a line is accepted; here the stored values count.
TEST(ParseCommandLine, TrustKeepsEndpointTimeoutAndLowerCaseThumbprint) {
  auto result = parse_command_line(
      std::vector<std::string>{"trust", "--endpoint", kEndpoint, "--timeout", "9", "--thumbprint",
                               "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->action, Action::kTrust);
  EXPECT_EQ(result->trust.endpoint, kEndpoint);
  EXPECT_DOUBLE_EQ(result->trust.timeout_seconds, 9);
  // The input is 20 pairs joined by 19 colons, 59 characters in all. Dropping the colons leaves
  // the 40 digits a SHA-1 thumbprint needs, and lower case gives one spelling to compare with.
  EXPECT_EQ(result->trust.thumbprint, "abcdef0123456789abcdef0123456789abcdef01");
}

// One row for the order in which the trust mode is chosen: the option, then the variable, then the
// default.
struct TrustCase {
  const char* name;
  const char* option;  // empty: no --trust
  // An absent variable (nullopt) and one set to an empty text are different inputs, though both
  // have to end in first-use.
  std::optional<std::string> env;
  const char* trust;  // the settled mode when message is empty
  const char* message;
};

// A variable is judged only when it is needed: with --trust strict the value "sometimes" is passed
// over without an error, while "Strict" without an option is refused, since the match is case
// sensitive. The refusal names QV_OPCUA_TRUST and not --trust, so the user knows which setting to
// correct.
const TrustCase kTrustCases[] = {
    {"default", "", std::nullopt, "first-use", ""},
    {"empty variable is unset", "", "", "first-use", ""},
    {"variable", "", "strict", "strict", ""},
    {"option wins", "first-use", "strict", "first-use", ""},
    {"option wins over a bad variable", "strict", "sometimes", "strict", ""},
    {"bad variable", "", "Strict", "", "QV_OPCUA_TRUST must be first-use or strict, got 'Strict'"},
};

// Goes through the real parser first, so settle_trust sees the options in the state parsing leaves
// them, with or without --trust.
TEST(SettleTrust, OptionThenVariableThenFirstUse) {
  for (const TrustCase& c : kTrustCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"read", "--endpoint", kEndpoint, "--nodes", kNodes};
    // An empty option text leaves --trust out of the line altogether. Passing it with an empty
    // value would be another case.
    if (*c.option != '\0') {
      args.push_back("--trust");
      args.push_back(c.option);
    }
    auto invocation = parse_command_line(args);
    ASSERT_TRUE(invocation) << invocation.error();
    // settle_trust has to write the chosen mode back into the read options: the check below looks
    // at invocation->read.trust, not at the returned value.
    auto settled = settle_trust(invocation->read, c.env);
    ASSERT_EQ(settled.has_value(), std::string(c.message).empty());
    if (settled)
      EXPECT_EQ(invocation->read.trust, c.trust);
    else
      EXPECT_EQ(settled.error(), c.message);
  }
}

// The expected number also serves as the verdict, which works because 0 itself is not an accepted
// timeout.
struct TimeoutCase {
  const char* text;
  double seconds;  // 0 when refused
};

// 3600 is the last accepted value and 3601 is refused. nan needs its own row: it compares false
// with every number, so a test of the form "refuse if at most 0 or above 3600" would let it
// through. "1.0s" and " 1" demand that the whole text is the number, where strtod alone would skip
// the leading blank and stop before the s.
const TimeoutCase kTimeoutCases[] = {
    {"1.0", 1.0}, {"0.25", 0.25}, {"3600", 3600}, {"2", 2},    {"0", 0},  {"-1", 0},
    {"3601", 0},  {"nan", 0},     {"inf", 0},     {"1.0s", 0}, {" 1", 0}, {"", 0},
};

TEST(ParseTimeout, Cases) {
  for (const TimeoutCase& c : kTimeoutCases) {
    SCOPED_TRACE(c.text);
    auto result = parse_timeout(c.text);
    // For "0.25" the right side is true and a value must be there; for "3601" the row holds 0, so
    // the text must be refused.
    ASSERT_EQ(result.has_value(), c.seconds > 0);
    if (result) {
      EXPECT_DOUBLE_EQ(*result, c.seconds);
    }
  }
}

// Holds the raw text after --nodes, as parse_nodes gets it without the rest of a command line.
struct NodesCase {
  const char* text;
  const char* message;  // empty when accepted
};

// Members ~subscribe and ~security do not count as nodes: {"~subscribe":{}} alone is refused as
// empty, though the object has a member. The lower limits differ between options: samplingMs and
// deadband may be 0, while queueSize starts at 1 and must be whole, so 2.5 is refused as well.
// Each message names the member and the option at fault.
const NodesCase kNodesCases[] = {
    {R"({"t":"ns=1;s=Temperature"})", ""},
    {R"({"t":"i=2258","ü":"ns=1;s=Status"})", ""},
    {R"({})", "--nodes must be a non-empty JSON object of names to NodeId texts"},
    {R"(["i=1"])", "--nodes must be a non-empty JSON object of names to NodeId texts"},
    {R"("i=1")", "--nodes must be a non-empty JSON object of names to NodeId texts"},
    {R"({"t":5})", "--nodes member 't' must be a non-empty NodeId text"},
    {R"({"t":""})", "--nodes member 't' must be a non-empty NodeId text"},
    {R"({"t":{"id":"i=1"}})", "--nodes member 't' must be a non-empty NodeId text"},
    {R"({"t":"i=1","~subscribe":{}})", ""},
    {R"({"t":"i=1","~security":{"securityMode":"Sign"}})", ""},
    {R"({"~subscribe":{}})", "--nodes must be a non-empty JSON object of names to NodeId texts"},
    // Only an object is an option: with a text it is a node like any other.
    {R"({"t":"i=1","~subscribe":"x"})", ""},
    {R"({"t":"i=1","~subscribe":[1]})",
     "--nodes member '~subscribe' must be a non-empty NodeId text"},
    {R"({"t":"i=1","~subscribe":{"rate":5}})",
     "--nodes member '~subscribe' has no option 'rate' (samplingMs, queueSize, deadband, consumer, "
     "samples)"},
    {R"({"t":"i=1","~subscribe":{"samplingMs":-1}})",
     "--nodes member '~subscribe' option 'samplingMs' must be milliseconds from 0 to 3600000"},
    {R"({"t":"i=1","~subscribe":{"queueSize":0}})",
     "--nodes member '~subscribe' option 'queueSize' must be a whole number from 1 to 1000000"},
    {R"({"t":"i=1","~subscribe":{"queueSize":2.5}})",
     "--nodes member '~subscribe' option 'queueSize' must be a whole number from 1 to 1000000"},
    {R"({"t":"i=1","~subscribe":{"deadband":"1"}})",
     "--nodes member '~subscribe' option 'deadband' must be a number from 0"},
    {R"({"t":"i=1","~subscribe":{"consumer":""}})",
     "--nodes member '~subscribe' option 'consumer' must be a non-empty text"},
    {R"({"t":"i=1","~subscribe":{"samples":1}})",
     "--nodes member '~subscribe' option 'samples' must be true or false"},
};

// Only acceptance and error text are checked here; what an accepted text turns into is covered by
// the test of the subscribe settings.
TEST(ParseNodes, Cases) {
  for (const NodesCase& c : kNodesCases) {
    SCOPED_TRACE(c.text);
    auto result = parse_nodes(c.text);
    ASSERT_EQ(result.has_value(), std::string(c.message).empty());
    if (!result) {
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

// Only the start of the message is fixed. The detail after it is left open, so another wording for
// the same JSON fault does not break the test.
TEST(ParseNodes, MalformedJsonNamesTheProblem) {
  // The object breaks off after the colon, before any value.
  auto result = parse_nodes("{\"t\":");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("--nodes is not valid JSON: ")) << result.error();
}

// parse_nodes_text splits one object into nodes, subscribe and security. Two of the five subscribe
// settings are given here; the other three must come back with their defaults.
TEST(ParseNodes, SubscribeSettingsAreFilledInAndKeptApartFromTheNodes) {
  auto parsed = parse_nodes_text(
      R"({"c":"ns=1;s=FastCounter","~subscribe":{"samplingMs":50,"consumer":"line-1"}})");
  ASSERT_TRUE(parsed) << parsed.error();
  // The ~subscribe member must be gone from the nodes, or it would be taken for a variable to
  // read.
  EXPECT_EQ(parsed->nodes.dump(), R"({"c":"ns=1;s=FastCounter"})");
  EXPECT_EQ(
      parsed->subscribe.dump(),
      R"({"samplingMs":50,"queueSize":1000,"deadband":0,"consumer":"line-1","samples":true})");
  // Null tells that no ~security member was given.
  EXPECT_TRUE(parsed->security.is_null());
}

// One row for the security settings, which can come from three places. The five expected values
// count only when message is empty; refused rows leave them blank.
struct SecurityCase {
  const char* name;
  std::vector<std::string> extra_args;  // after read --endpoint E --nodes N
  const char* nodes_security;           // the ~security member, or empty
  // Name and value of each variable that is set. A name that is not listed counts as unset.
  std::vector<std::pair<const char*, const char*>> env;
  const char* mode;
  const char* policy;
  const char* user;
  const char* password_file;
  const char* trust;
  const char* message;  // empty when accepted
};

// Each field is chosen on its own, not one source as a whole. In the row with all three sources,
// mode Sign comes from the command line over SignAndEncrypt and None, policy Basic256 and user doc
// come from the nodes object, /env/pw comes from the variable because nothing else names a file,
// and trust falls to first-use. A signing mode without a policy from any source ends with
// Basic256Sha256. For a bad mode in a variable, the message adds the variable's name.
const SecurityCase kSecurityCases[] = {
    {"nothing chosen", {}, "", {}, "None", "None", "", "", "first-use", ""},
    {"from the nodes object",
     {},
     R"({"securityMode":"SignAndEncrypt","user":"op","passwordFile":"/run/pw","trust":"strict"})",
     {},
     "SignAndEncrypt",
     "Basic256Sha256",
     "op",
     "/run/pw",
     "strict",
     ""},
    {"from the variables",
     {},
     "",
     {{"QV_OPCUA_SECURITY_MODE", "Sign"},
      {"QV_OPCUA_USER", "op"},
      {"QV_OPCUA_PASSWORD_FILE", "/run/pw"},
      {"QV_OPCUA_TRUST", "strict"}},
     "Sign",
     "Basic256Sha256",
     "op",
     "/run/pw",
     "strict",
     ""},
    {"command line before nodes object before variables",
     {"--security-mode", "Sign"},
     R"({"securityMode":"SignAndEncrypt","securityPolicy":"Basic256","user":"doc"})",
     {{"QV_OPCUA_SECURITY_MODE", "None"},
      {"QV_OPCUA_USER", "env"},
      {"QV_OPCUA_PASSWORD_FILE", "/env/pw"}},
     "Sign",
     "Basic256",
     "doc",
     "/env/pw",
     "first-use",
     ""},
    {"variable policy with the document's mode",
     {},
     R"({"securityMode":"Sign"})",
     {{"QV_OPCUA_SECURITY_POLICY", "Aes256_Sha256_RsaPss"}},
     "Sign",
     "Aes256_Sha256_RsaPss",
     "",
     "",
     "first-use",
     ""},
    {"no password in a pipeline document",
     {},
     R"({"user":"op","password":"secret"})",
     {},
     "",
     "",
     "",
     "",
     "",
     "--nodes member '~security' must not hold a password: name a passwordFile or set "
     "QV_OPCUA_PASSWORD"},
    {"unknown security option",
     {},
     R"({"mode":"Sign"})",
     {},
     "",
     "",
     "",
     "",
     "",
     "--nodes member '~security' has no option 'mode' (securityMode, securityPolicy, user, "
     "passwordFile, trust)"},
    {"bad mode in the document",
     {},
     R"({"securityMode":"Encrypt"})",
     {},
     "",
     "",
     "",
     "",
     "",
     "--security-mode must be None, Sign or SignAndEncrypt, got 'Encrypt'"},
    {"bad mode in a variable",
     {},
     "",
     {{"QV_OPCUA_SECURITY_MODE", "Encrypt"}},
     "",
     "",
     "",
     "",
     "",
     "--security-mode must be None, Sign or SignAndEncrypt, got 'Encrypt' (from "
     "QV_OPCUA_SECURITY_MODE)"},
    {"bad trust in the document",
     {},
     R"({"trust":"always"})",
     {},
     "",
     "",
     "",
     "",
     "",
     "--nodes member '~security' option 'trust' must be first-use or strict, got 'always'"},
};

// The variables of the case being run, for settle_security_environment.
const SecurityCase* current_security_case = nullptr;
// Stands in for the process environment. It takes nothing but a name, so the row reaches it
// through current_security_case, which must be set before the first call because it is used
// without a null check.
std::optional<std::string> case_env(const char* name) {
  for (const auto& [key, value] : current_security_case->env) {
    // Both sides are C strings; without the std::string, == would compare addresses instead of
    // text.
    if (std::string(key) == name) return std::string(value);
  }
  // A name the row does not list is unset, which is not the same as set to an empty text.
  return std::nullopt;
}

// Runs both stages as one: parsing merges the command line with the nodes object, then the
// variables fill what is still open.
TEST(SecurityChoice, CommandLineThenNodesObjectThenVariables) {
  for (const SecurityCase& c : kSecurityCases) {
    SCOPED_TRACE(c.name);
    // Must come before settle_security_environment, which calls case_env for this row.
    current_security_case = &c;
    // The brace stays open so that a ~security member can be added as text. A row with
    // {"securityMode":"Sign"} gives {"t":"i=2258","~security":{"securityMode":"Sign"}}.
    std::string nodes = R"({"t":"i=2258")";
    if (std::string(c.nodes_security) != "")
      nodes += std::string(R"(,"~security":)") + c.nodes_security;
    nodes += "}";
    std::vector<std::string> args{"read", "--endpoint", kEndpoint, "--nodes", nodes};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto invocation = parse_command_line(args);
    // Collects the refusal of either stage. A bad document fails in parsing and a bad variable
    // only in settling, and a row need not say which. It stays empty when both succeed.
    std::string error;
    if (!invocation) {
      error = invocation.error();
    } else if (auto settled = settle_security_environment(invocation->read.security,
                                                          invocation->read.trust, case_env);
               !settled) {
      error = settled.error();
    }
    EXPECT_EQ(error, c.message);
    // The settings are compared only when success was both expected and reached. After a refusal
    // the options may not exist, and a row that expects one has no values to compare.
    if (!error.empty() || std::string(c.message) != "") continue;
    const ReadOptions& read = invocation->read;
    EXPECT_EQ(read.security.mode, c.mode);
    EXPECT_EQ(read.security.policy, c.policy);
    EXPECT_EQ(read.security.user, c.user);
    EXPECT_EQ(read.security.password_file, c.password_file);
    EXPECT_EQ(read.trust, c.trust);
  }
}

// One row for the choice of a password from the user name, the variable and the text of the
// password file.
struct PasswordCase {
  const char* name;
  const char* user;
  const char* password_file;
  std::optional<std::string> env;
  // The content as already read; nullopt while password_file is named means that the file could
  // not be read.
  std::optional<std::string> file_text;
  const char* password;  // expected when message is empty
  const char* message;
};

// Without a user the variable is ignored and the password is empty. With one, an empty variable is
// a valid password, unlike an empty trust variable, which counts as unset. From "from
// file\r\nsecond\n" only "from file" remains: the text ends at the first line break and the
// carriage return goes too. A named file that cannot be read is an error even though the variable
// holds a value, so a wrong path does not silently lead to another password.
const PasswordCase kPasswordCases[] = {
    {"anonymous ignores the environment", "", "", "secret", std::nullopt, "", ""},
    {"from the environment", "alice", "", "secret", std::nullopt, "secret", ""},
    {"empty environment value is a password", "alice", "", "", std::nullopt, "", ""},
    {"file wins, first line only", "alice", "/p", "env", "from file\r\nsecond\n", "from file", ""},
    {"no password anywhere", "alice", "", std::nullopt, std::nullopt, "",
     "--user needs a password in QV_OPCUA_PASSWORD or --password-file"},
    {"unreadable file", "alice", "/p", "env", std::nullopt, "",
     "cannot read the password file '/p'"},
};

// The file paths in the rows need not exist, because choose_password is given the text and not
// asked to open anything here.
TEST(ChoosePassword, Cases) {
  for (const PasswordCase& c : kPasswordCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so a user or file of the row before cannot carry over.
    SecurityOptions security;
    security.user = c.user;
    security.password_file = c.password_file;
    auto result = choose_password(security, c.env, c.file_text);
    ASSERT_EQ(result.has_value(), std::string(c.message).empty());
    if (result)
      EXPECT_EQ(*result, c.password);
    else
      EXPECT_EQ(result.error(), c.message);
  }
}

}  // namespace
}  // namespace qv::opcua
