/*
 * Checks how step IRIs and keys become C++ names, from one text up to whole catalog entries.
 * Tables of cases drive the functions that shorten and sanitise a single text, then those that
 * make a list of names valid and unique. The last tests build small catalogs in memory and run
 * them through collect_step_entries, which brings sorting, filtering, naming and hashing together.
 * Order matters throughout: a name stays with the first entry that yields it, and repeats get
 * suffixes.
 */
#include "header_generator/header_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::siggen {
namespace {

// Used for steps and keys alike. An empty identifier is a regular result at this level; the list
// functions deal with it later.
struct IdentifierCase {
  const char* text;
  const char* identifier;
};

// The name is what follows the last '/' or '#', so urn:x#a/b and urn:x/a#b both give b. Bytes
// outside ASCII letters, digits and '_' become one '_' apiece: the two two-byte letters in the
// octal case leave four underscores. A name starting with a digit gets Step_ in front.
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

// Unlike in step IRIs, ':' separates here too, but it gives way to '/': a:b:c gives c, while
// urn:x/a:b gives a_b.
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

// The two lists run in parallel: identifiers[i] is the name expected for texts[i].
struct NameListCase {
  const char* name;
  std::vector<std::string> texts;  // IRIs or keys, sorted
  std::vector<std::string> identifiers;
};

// Names the plain rules give are kept wherever the header compiles with them
// and they are unique; only the others are derived.
const NameListCase kStepListCases[] = {
    {"distinct", {"urn:a/One", "urn:a/Two"}, {"One", "Two"}},
    {"same local name",
     {"urn:a/Scale", "urn:b/Scale", "urn:c/Scale"},
     {"Scale", "Scale_1", "Scale_2"}},
    {"suffix collides with a later plain name",
     {"urn:a/Scale", "urn:b/Scale", "urn:c/Scale_1"},
     {"Scale", "Scale_1", "Scale_1_2"}},
    {"plain name collides with an earlier suffix",
     {"urn:a/Scale_1", "urn:b/Scale", "urn:c/Scale"},
     {"Scale_1", "Scale", "Scale_1_2"}},
    {"IRI ending in a separator", {"urn:a#", "urn:b/", "urn:c/"}, {"Step", "_1", "_2"}},
    {"derived name does not take a later kept one", {"urn:a/", "urn:b/Step"}, {"Step_2", "Step"}},
    {"keywords", {"urn:a/class", "urn:a/int", "urn:b/and"}, {"Step_class", "Step_int", "Step_and"}},
    {"the header's own names",
     {"urn:a/NULL", "urn:a/kInputCount", "urn:a/kOutputCount", "urn:a/kParamCount", "urn:a/size_t"},
     {"Step_NULL", "Step_kInputCount", "Step_kOutputCount", "Step_kParamCount", "Step_size_t"}},
    {"double and trailing underscores compile",
     {"urn:a/a--b", "urn:a/tail-", "urn:b/tail-", "urn:x:caf\xc3\xa9-step"},
     {"a__b", "tail_", "tail__1", "urn_x_caf___step"}},
    {"a leading underscore before a letter or '_' is the compilers' ground",
     {"urn:a/_3d", "urn:a/_Upper", "urn:a/_lower", "urn:b/-_4", "urn:c/__"},
     {"_3d", "Upper", "lower", "Step_4", "Step"}},
    {"keyword once the underscore is dropped", {"urn:a/-class"}, {"Step_class"}},
    {"macros GNU modes predefine",
     {"urn:a/WIN32", "urn:a/WIN64", "urn:a/WINNT", "urn:a/linux", "urn:a/unix"},
     {"Step_WIN32", "Step_WIN64", "Step_WINNT", "Step_linux", "Step_unix"}},
    {"keyword in another case is no keyword", {"urn:a/Class"}, {"Class"}},
};

// The cases amount to two rounds. The plain rules, with their _1, _2 counters for repeats, claim
// names first; what is invalid or already claimed is derived afterwards. Scale, Scale, Scale_1
// first gives Scale, Scale_1, Scale_1, so the last becomes Scale_1_2. An empty name followed by
// Step would derive Step, finds it kept and ends as Step_2.
TEST(StepIdentifiers, ValidAndUnique) {
  for (const NameListCase& c : kStepListCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> identifiers = step_identifiers(c.texts);
    EXPECT_EQ(identifiers, c.identifiers);
    // Holds the results against the validator as well, so the expected names in the table and the
    // rules of is_valid_step_identifier cannot drift apart.
    for (const std::string& identifier : identifiers) {
      EXPECT_TRUE(is_valid_step_identifier(identifier)) << identifier;
    }
  }
}

struct ValidCase {
  const char* name;
  bool valid;
};

// A leading '_' passes alone or before a digit, but not before a letter or another '_'.
// kParamCount and the two other count names are refused because a class cannot have a static data
// member of its own name. Case counts: Linux passes, linux does not.
const ValidCase kValidCases[] = {
    {"Scale", true},
    {"a_", true},
    {"Step_class", true},
    {"a__b", true},
    {"P___", true},
    {"urn_x_caf___step", true},
    {"Linux", true},
    {"", false},
    {"3d", false},
    {"_3d", true},
    {"_", true},
    {"_Scale", false},
    {"_lower", false},
    {"__", false},
    {"class", false},
    {"co_await", false},
    {"xor_eq", false},
    {"final", false},
    {"typeof", false},
    {"size_t", false},
    {"NULL", false},
    {"kParamCount", false},
    {"kInputCount", false},
    {"kOutputCount", false},
    {"linux", false},
    {"unix", false},
    {"WIN32", false},
};

TEST(IsValidStepIdentifier, Cases) {
  for (const ValidCase& c : kValidCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_step_identifier(c.name), c.valid);
  }
}

// struct_name is part of the input because a member must not be named like its struct.
struct KeyListCase {
  const char* name;
  std::vector<std::string> sorted_keys;
  const char* struct_name;
  std::vector<std::string> identifiers;
};

// In struct P_in the key in would give the member P_in, so it becomes in_2. In struct P_in_1 the
// first in stays, while the second would be in_1 and turns into in_1_2. Keywords and leading
// underscores can stay, since the prefix comes before them.
const KeyListCase kKeyListCases[] = {
    {"distinct", {"a", "b"}, "S", {"a", "b"}},
    {"full IRIs with the same local name",
     {"https://w3id.org/qv/qv#threshold", "urn:x/threshold"},
     "S",
     {"threshold", "threshold_1"}},
    // "P_", "P__1" and "P__2": the header compiles with them.
    {"empty keys", {"", "", "", "x"}, "S", {"", "_1", "_2", "x"}},
    {"non-ASCII key", {"\xc3\xa9"}, "S", {"__"}},
    {"sanitising collides", {"a-b", "a.b", "a_b"}, "S", {"a_b", "a_b_1", "a_b_2"}},
    {"suffix collides with a later plain key", {"a", "a", "a_1"}, "S", {"a", "a_1", "a_1_2"}},
    {"leading and double underscores", {"_z", "x--y"}, "S", {"_z", "x__y"}},
    {"trailing underscore and its suffix", {"a-", "a."}, "S", {"a_", "a__1"}},
    {"member named like its struct", {"in", "out"}, "P_in", {"in_2", "out"}},
    {"suffixed member named like its struct", {"in", "in"}, "P_in_1", {"in", "in_1_2"}},
    {"keywords are fine after the prefix", {"class", "NULL"}, "S", {"class", "NULL"}},
};

TEST(KeyIdentifiers, ValidAndUniqueWithinOneList) {
  for (const KeyListCase& c : kKeyListCases) {
    SCOPED_TRACE(c.name);
    // The names come back without the prefix; it is passed in so that prefix plus name can be held
    // against the struct's name.
    EXPECT_EQ(key_identifiers(c.sorted_keys, "P_", c.struct_name), c.identifiers);
  }
}

// Fills in just the IRI and the keys, which is what names and signature hash are made from. Keys
// go in as given, unsorted and with duplicates, so that a test can hand over a disordered
// descriptor.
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
    // A separate copy serves as the key, so moving the step within the same emplace call cannot
    // disturb it.
    std::string iri = step.iri;
    catalog.emplace(iri, std::move(step));
  }
  return catalog;
}

// Reduces the entries to one field in their order, so a comparison with a plain list checks
// sorting and content at once.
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

// Bytes compare as unsigned values: 'Z' comes before 'a', '#' before '/', and 0xC3 last. Suffixes
// follow that order, not the order of insertion, so urn:a/Scale keeps the plain name and
// urn:b/Scale gets Scale_1. Of the two empty names, the first becomes Step and the second keeps
// its counter name _1.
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
  EXPECT_EQ(identifiers_of(entries), (std::vector<std::string>{"Other", "Step", "Scale", "scale",
                                                               "_1", "Scale_1", "Scale_2"}));
}

// The prefix need not end at a separator, so urn:a selects urn:ab/Four as well, and case counts,
// so urn:A/Three stays out.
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
  // Stops the test before entries[0] would be read from an empty vector.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].parameter_names, (std::vector<std::string>{"", "_1", "A", "a", "b"}));
  EXPECT_EQ(entries[0].input_names, (std::vector<std::string>{"in", "in_1"}));
  // The key out sorts before qv:2x, so Key_2x comes second although its shortened name would sort
  // first.
  EXPECT_EQ(entries[0].output_names, (std::vector<std::string>{"out", "Key_2x"}));
}

TEST(CollectStepEntries, HashIsTheStepSignatureHash) {
  // The reference value is sha256sum of the canonical text
  // {"step":"urn:x:Scale","parameters":["factor","offset"],"inputs":["in"],"outputs":[]}.
  auto catalog = make_catalog({make_step("urn:x:Scale", {"offset", "factor"}, {"in"})});
  // The parameters were given as offset, factor, but the hashed text lists them sorted, so
  // descriptor order does not change the hash.
  auto entries = collect_step_entries(catalog, "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sig_hash,
            "3683d1a8ffa64e0b7afbb47434fd0751fcf62b86f14ede4e9da47d3ef28a2e75");
}

}  // namespace
}  // namespace qv::siggen
