/*
 * Checks how a step descriptor is reduced to a signature, written out as canonical JSON text, and
 * hashed. Descriptors from make_step pass through build_step_signature and then
 * canonical_signature_text or signature_hash_hex, so a change in the first stage shows up in both
 * of the others. The text cases pin exact bytes, while the hash cases tie the digest to that text
 * and show which descriptor fields may change without altering it. Escaping is also tested by
 * itself, since the IRI and the keys both come out escaped in the text.
 */
#include "catalog/step_signature.h"

#include "catalog/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv::catalog {
namespace {

// Ports and parameters get an IRI derived from their key, so port "in" becomes "urn:port:in";
// other fields keep their defaults. Keys are stored in the given order, duplicates and empty ones
// included, which leaves the sorting to the code under test.
StepDescriptor make_step(std::string iri, const std::vector<std::string>& parameters,
                         const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs) {
  StepDescriptor step;
  step.iri = std::move(iri);
  for (const std::string& key : parameters) {
    ParameterDescriptor parameter;
    parameter.iri = "urn:p:" + key;
    parameter.key = key;
    step.parameters.push_back(parameter);
  }
  auto add_ports = [](std::vector<PortDescriptor>& ports, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      PortDescriptor port;
      port.iri = "urn:port:" + key;
      port.key = key;
      ports.push_back(port);
    }
  };
  add_ports(step.inputs, inputs);
  add_ports(step.outputs, outputs);
  return step;
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

const EscapeCase kEscapeCases[] = {
    {"plain", "urn:x/a#b", "urn:x/a#b"},
    {"tab", "a\tb", "a\\tb"},
    {"short escapes", "\b\n\f\r", "\\b\\n\\f\\r"},
    {"escape byte", "a\x1b", "a\\u001B"},
    {"unit separator upper case", "\x1f", "\\u001F"},
    {"start of heading", "\x01", "\\u0001"},
    {"vertical tab", "\x0b", "\\u000B"},
    {"nul byte", std::string("a\0b", 3), "a\\u0000b"},
    {"quote", "say \"hi\"", "say \\\"hi\\\""},
    {"backslash", "a\\b", "a\\\\b"},
    {"delete unchanged", "\x7f", "\x7f"},
    {"utf-8 unchanged", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"space unchanged", " ", " "},
};

TEST(EscapeSignatureText, Cases) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_signature_text(c.input), c.expected);
  }
}

struct CanonicalCase {
  const char* name;
  StepDescriptor step;
  std::string expected;
};

// Keys sort by unsigned byte value: "Z" (0x5A) comes before "a" (0x61), and 0xC3 comes after "~"
// (0x7E). A signed comparison would put 0xC3 first. Duplicates and empty keys stay, so "b", "",
// "b", "" becomes "", "", "b", "b".
const CanonicalCase kCanonicalCases[] = {
    {"example step", make_step("urn:x:Scale", {"offset", "factor"}, {"in"}, {}),
     R"({"step":"urn:x:Scale","parameters":["factor","offset"],"inputs":["in"],"outputs":[]})"},
    {"no keys", make_step("urn:x:Empty", {}, {}, {}),
     R"({"step":"urn:x:Empty","parameters":[],"inputs":[],"outputs":[]})"},
    {"empty and duplicate keys", make_step("urn:x:S", {"b", "", "b", ""}, {"x", "x"}, {""}),
     R"({"step":"urn:x:S","parameters":["","","b","b"],"inputs":["x","x"],"outputs":[""]})"},
    {"upper case before lower case", make_step("urn:x:S", {"a", "Z"}, {}, {}),
     R"({"step":"urn:x:S","parameters":["Z","a"],"inputs":[],"outputs":[]})"},
    {"prefix first", make_step("urn:x:S", {"ab", "a", "abc"}, {}, {}),
     R"({"step":"urn:x:S","parameters":["a","ab","abc"],"inputs":[],"outputs":[]})"},
    {"bytes above 0x7F after ASCII", make_step("urn:x:S", {"\xc3\xa9", "z", "~"}, {}, {}),
     "{\"step\":\"urn:x:S\",\"parameters\":[\"z\",\"~\",\"\xc3\xa9\"],"
     "\"inputs\":[],\"outputs\":[]}"},
    {"escaped IRI and keys", make_step("urn:x:\"q\"\\", {"a\tb"}, {"\x1f"}, {"\x7f"}),
     "{\"step\":\"urn:x:\\\"q\\\"\\\\\",\"parameters\":[\"a\\tb\"],\"inputs\":[\"\\u001F\"],"
     "\"outputs\":[\"\x7f\"]}"},
};

TEST(CanonicalSignatureText, Cases) {
  for (const CanonicalCase& c : kCanonicalCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_signature_text(build_step_signature(c.step)), c.expected);
  }
}

TEST(BuildStepSignature, CopiesIriAndSortsEachList) {
  StepSignature signature =
      build_step_signature(make_step("urn:x:S", {"p2", "p1"}, {"i2", "i1"}, {"o2", "o1"}));
  EXPECT_EQ(signature.step, "urn:x:S");
  EXPECT_EQ(signature.parameters, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(signature.inputs, (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(signature.outputs, (std::vector<std::string>{"o1", "o2"}));
}

std::string hash_of(const StepDescriptor& step) {
  return signature_hash_hex(build_step_signature(step));
}

TEST(SignatureHash, IgnoresOrderAndEverythingButKeys) {
  StepDescriptor base = make_step("urn:x:Scale", {"factor", "offset"}, {"a", "b"}, {"out"});
  StepDescriptor reordered = make_step("urn:x:Scale", {"offset", "factor"}, {"b", "a"}, {"out"});
  // Index 0 is "offset" here but "factor" in base. base keeps its defaults for the fields set
  // below, so an equal hash shows that neither they nor the port's IRI reach the signature.
  reordered.parameters[0].datatype = "http://www.w3.org/2001/XMLSchema#double";
  reordered.parameters[0].storage_kind = StorageKind::kF64;
  reordered.parameters[0].default_json = "1.5";
  reordered.parameters[0].has_default = true;
  reordered.parameters[0].required = true;
  reordered.parameters[0].min_value = 0.0;
  reordered.parameters[0].max_value = 9.0;
  reordered.parameters[0].allowed_values = {"1", "2"};
  reordered.inputs[0].is_multi = true;
  reordered.inputs[0].iri = "urn:elsewhere";
  reordered.parallelism.model = ParallelismModel::kOpenMP;
  reordered.parallelism.max_threads = 4;
  EXPECT_EQ(hash_of(base), hash_of(reordered));
}

TEST(SignatureHash, ChangesWithIriKeysAndLists) {
  StepDescriptor base = make_step("urn:x:Scale", {"factor", "offset"}, {"in"}, {"out"});
  // One difference per entry. The third moves "offset" from parameters to inputs, so the list that
  // holds a key must count too; the fourth repeats a key, which would go unnoticed if duplicates
  // were merged.
  const StepDescriptor kChanged[] = {
      make_step("urn:x:Scale2", {"factor", "offset"}, {"in"}, {"out"}),
      make_step("urn:x:Scale", {"factor", "Offset"}, {"in"}, {"out"}),
      make_step("urn:x:Scale", {"factor"}, {"in", "offset"}, {"out"}),
      make_step("urn:x:Scale", {"factor", "offset", "offset"}, {"in"}, {"out"}),
      make_step("urn:x:Scale", {"factor", "offset"}, {"in"}, {}),
  };
  std::string base_hash = hash_of(base);
  for (const StepDescriptor& changed : kChanged) {
    SCOPED_TRACE(canonical_signature_text(build_step_signature(changed)));
    EXPECT_NE(hash_of(changed), base_hash);
  }
}

// The digest itself is pinned against sha256sum by the digest's own tests.
TEST(SignatureHash, IsSha256sumOfCanonicalText) {
  const StepDescriptor kSteps[] = {
      make_step("urn:x:Scale", {"offset", "factor"}, {"in"}, {}),
      make_step("https://w3id.org/qv/qv#basic-io/OpcuaReaderStep", {"nodes", "endpoint"}, {},
                {"data"}),
      make_step("urn:x:\"odd\"", {"", "a\tb", "\x1b", "caf\xc3\xa9"}, {"\x7f"}, {"\\"}),
  };
  for (const StepDescriptor& step : kSteps) {
    std::string text = canonical_signature_text(build_step_signature(step));
    SCOPED_TRACE(text);
    std::string hash = hash_of(step);
    EXPECT_EQ(hash, sha256_hex(text));
    // npos means that no character other than a lower case hex digit was found; 64 digits are the
    // 32 bytes of a SHA-256 digest.
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash.size(), 64u);
  }
}

}  // namespace
}  // namespace qv::catalog
