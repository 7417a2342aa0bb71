#include "header_generator/header_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::siggen {
namespace {

struct IdentifierCase {
  const char* text;
  const char* identifier;
};

const IdentifierCase kStepIdentifierCases[] = {
    {"https://w3id.org/qv/qv#basic-io/OpcuaReaderStep", "OpcuaReaderStep"},
    {"urn:x#a/b", "b"},
    {"urn:x/a#b", "b"},
    {"urn:x/3dFilter", "Step_3dFilter"},
    {"urn:x/fir-filter.v2", "fir_filter_v2"},
    {"urn:x:Colon", "urn_x_Colon"},  // ':' is no separator for steps
    {"NoSeparator", "NoSeparator"},
    {"urn:x/", ""},
    {"urn:x#", ""},
    {"urn:x/_3d", "_3d"},
    {"urn:x/Gr\303\266\303\237e", "Gr____e"},
    {"urn:x/\xc3\xa9t\xc3\xa9", "__t__"},
    {"urn:x/Quote\"d\\Step", "Quote_d_Step"},
};

TEST(StepIdentifier, Cases) {
  for (const IdentifierCase& c : kStepIdentifierCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(step_identifier_base(c.text), c.identifier);
  }
}

const IdentifierCase kKeyIdentifierCases[] = {
    {"factor", "factor"},
    {"qv:2x", "Key_2x"},
    {"https://w3id.org/qv/qv#threshold", "threshold"},
    {"urn:x/threshold", "threshold"},
    {"urn:x/a:b", "a_b"},  // '/' wins over ':'
    {"a:b:c", "c"},
    {"no-separator key", "no_separator_key"},
    {"", ""},
    {"urn:x#", ""},
    {"9", "Key_9"},
    {"gr\303\266\303\237e", "gr____e"},
};

TEST(KeyIdentifier, Cases) {
  for (const IdentifierCase& c : kKeyIdentifierCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(key_identifier_base(c.text), c.identifier);
  }
}

struct KeyListCase {
  const char* name;
  std::vector<std::string> sorted_keys;
  std::vector<std::string> identifiers;
};

const KeyListCase kKeyListCases[] = {
    {"distinct", {"a", "b"}, {"a", "b"}},
    {"full IRIs with the same local name",
     {"https://w3id.org/qv/qv#threshold", "urn:x/threshold"},
     {"threshold", "threshold_1"}},
    {"empty keys", {"", "", "", "x"}, {"", "_1", "_2", "x"}},
    {"sanitising collides", {"a-b", "a.b", "a_b"}, {"a_b", "a_b_1", "a_b_2"}},
    // The suffixed form is not checked again: a later plain "a_1" repeats it.
    {"suffix not rechecked", {"a", "a", "a_1"}, {"a", "a_1", "a_1"}},
};

TEST(KeyIdentifiers, UniqueWithinOneList) {
  for (const KeyListCase& c : kKeyListCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_identifiers(c.sorted_keys), c.identifiers);
  }
}

catalog::StepDescriptor make_step(std::string iri, const std::vector<std::string>& parameters,
                                  const std::vector<std::string>& inputs = {},
                                  const std::vector<std::string>& outputs = {}) {
  catalog::StepDescriptor step;
  step.iri = std::move(iri);
  for (const std::string& key : parameters) {
    catalog::ParameterDescriptor parameter;
    parameter.key = key;
    step.parameters.push_back(parameter);
  }
  auto add_ports = [](std::vector<catalog::PortDescriptor>& ports,
                      const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      catalog::PortDescriptor port;
      port.key = key;
      ports.push_back(port);
    }
  };
  add_ports(step.inputs, inputs);
  add_ports(step.outputs, outputs);
  return step;
}

catalog::StepCatalog make_catalog(std::vector<catalog::StepDescriptor> steps) {
  catalog::StepCatalog catalog;
  for (catalog::StepDescriptor& step : steps) {
    std::string iri = step.iri;
    catalog.emplace(iri, std::move(step));
  }
  return catalog;
}

std::vector<std::string> iris_of(const std::vector<StepEntry>& entries) {
  std::vector<std::string> iris;
  for (const StepEntry& entry : entries) iris.push_back(entry.iri);
  return iris;
}

std::vector<std::string> identifiers_of(const std::vector<StepEntry>& entries) {
  std::vector<std::string> identifiers;
  for (const StepEntry& entry : entries) identifiers.push_back(entry.identifier);
  return identifiers;
}

TEST(CollectStepEntries, SortedByIriBytesWithUniqueIdentifiers) {
  auto catalog = make_catalog({
      make_step("urn:b/Scale", {}),
      make_step("urn:a/Scale", {}),
      make_step("urn:a/scale", {}),
      make_step("urn:\xc3\xa9/Scale", {}),
      make_step("urn:Z/Other", {}),
      make_step("urn:a/", {}),
      make_step("urn:b#", {}),
  });
  auto entries = collect_step_entries(catalog, "");
  EXPECT_EQ(iris_of(entries),
            (std::vector<std::string>{"urn:Z/Other", "urn:a/", "urn:a/Scale", "urn:a/scale",
                                      "urn:b#", "urn:b/Scale", "urn:\xc3\xa9/Scale"}));
  EXPECT_EQ(identifiers_of(entries),
            (std::vector<std::string>{"Other", "", "Scale", "scale", "_1", "Scale_1", "Scale_2"}));
}

TEST(CollectStepEntries, FilterIsAByteWisePrefix) {
  auto catalog = make_catalog({
      make_step("urn:a/One", {}),
      make_step("urn:a/Two", {}),
      make_step("urn:A/Three", {}),
      make_step("urn:ab/Four", {}),
  });
  EXPECT_EQ(iris_of(collect_step_entries(catalog, "urn:a/")),
            (std::vector<std::string>{"urn:a/One", "urn:a/Two"}));
  EXPECT_EQ(iris_of(collect_step_entries(catalog, "urn:a")),
            (std::vector<std::string>{"urn:a/One", "urn:a/Two", "urn:ab/Four"}));
  EXPECT_TRUE(collect_step_entries(catalog, "urn:none").empty());
  // A filter that a step's IRI is a prefix of does not select it.
  EXPECT_TRUE(collect_step_entries(catalog, "urn:a/OneMore").empty());
}

TEST(CollectStepEntries, KeyNamesFollowSortedKeysPerList) {
  // Descriptor lists out of order on purpose: the index constants must follow
  // the sorted keys, the order in which payloads arrive.
  auto catalog = make_catalog(
      {make_step("urn:x/S", {"b", "A", "", "a", ""}, {"urn:p#in", "urn:q/in"}, {"qv:2x", "out"})});
  auto entries = collect_step_entries(catalog, "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].parameter_names, (std::vector<std::string>{"", "_1", "A", "a", "b"}));
  EXPECT_EQ(entries[0].input_names, (std::vector<std::string>{"in", "in_1"}));
  EXPECT_EQ(entries[0].output_names, (std::vector<std::string>{"out", "Key_2x"}));
}

TEST(CollectStepEntries, HashIsTheStepSignatureHash) {
  // The reference value is sha256sum of the canonical text
  // {"step":"urn:x:Scale","parameters":["factor","offset"],"inputs":["in"],"outputs":[]}.
  auto catalog = make_catalog({make_step("urn:x:Scale", {"offset", "factor"}, {"in"})});
  auto entries = collect_step_entries(catalog, "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sig_hash,
            "3683d1a8ffa64e0b7afbb47434fd0751fcf62b86f14ede4e9da47d3ef28a2e75");
}

}  // namespace
}  // namespace qv::siggen
