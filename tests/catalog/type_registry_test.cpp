/*
 * Checks how a type registry is read from JSON and how it answers questions afterwards.
 * Table-driven tests feed small documents to the reader and fix the exact error, including which
 * check wins when several rules are broken. Lookup tests then resolve port and parameter aliases
 * and output-to-input compatibility on a handmade registry. One fixture writes scratch files to
 * show how the loader walks its candidate paths and where it stops; another runs the same lookups
 * on the shipped registry. The environment variable and the last refusal reason outlive a single
 * call, so tests that depend on them set or clear them first.
 */
#include "catalog/type_registry.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.h"
#include "document/json_text.h"
#include "document/vocabulary.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace qv::catalog {
namespace {

using document::Json;

// One complete entry whose aliases and canonical IRIs are urn:ID.
std::string entry(const std::string& id, const std::string& compatible = "[]") {
  // The compatible argument is pasted in as raw JSON, so a caller can pass a proper list such as
  // ["b"] or a wrong type such as a bare "a". The id is not escaped and must not contain quotes or
  // backslashes.
  return R"({"id":")" + id + R"(","storage_kind":"QV_STORAGE_F64","port":{"canonical_iri":"urn:)" +
         id + R"(","aliases":["urn:)" + id + R"("]},"compatible_output_to_input_ids":)" +
         compatible + "}";
}

// Parse failures and registry failures come back through the same error string. The prefix keeps a
// typo in a test's own JSON apart from the registry messages the tables expect.
std::expected<TypeRegistry, std::string> read_text(const std::string& text) {
  auto parsed = document::parse_json_strict(text);
  if (!parsed) return std::unexpected("test document does not parse: " + parsed.error());
  return read_type_registry(*parsed);
}

// The document is a std::string because many cases are joined from entry() at start-up. The
// message must match in full, not just at its start.
struct RegistryCase {
  const char* name;
  std::string document;
  const char* message;  // empty: the registry loads
};

// Each case breaks one rule; where two rules are broken at once, the message
// shows which check comes first.
const RegistryCase kRegistryCases[] = {
    {"empty datatypes", R"({"datatypes":[]})", ""},
    {"extra members ignored", R"({"version":1,"datatypes":[)" + entry("a") + "]}", ""},
    {"top level array", "[]", "Type registry missing datatypes array"},
    {"top level string", R"("datatypes")", "Type registry missing datatypes array"},
    {"no datatypes", "{}", "Type registry missing datatypes array"},
    {"datatypes object", R"({"datatypes":{}})", "Type registry missing datatypes array"},
    {"entry not object", R"({"datatypes":[5]})", "Type registry datatypes entry must be an object"},
    {"id missing", R"({"datatypes":[{}]})", "Type registry datatype entry missing string id"},
    {"id number", R"({"datatypes":[{"id":5,"storage_kind":5}]})",
     "Type registry datatype entry missing string id"},
    {"duplicate id before other checks", R"({"datatypes":[)" + entry("a") + R"(,{"id":"a"}]})",
     "Duplicate type registry datatype id: a"},
    {"storage kind missing, port missing", R"({"datatypes":[{"id":"a"}]})",
     "Type registry datatype 'a' missing storage_kind"},
    {"storage kind number", R"({"datatypes":[{"id":"a","storage_kind":4}]})",
     "Type registry datatype 'a' missing storage_kind"},
    {"storage kind lower case", R"({"datatypes":[{"id":"a","storage_kind":"qv_storage_f64"}]})",
     "Unsupported type registry storage kind: qv_storage_f64"},
    {"storage kind bad before bad port",
     R"({"datatypes":[{"id":"a","storage_kind":"F64","port":5}]})",
     "Unsupported type registry storage kind: F64"},
    {"storage kind none is no name",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_NONE"}]})",
     "Unsupported type registry storage kind: QV_STORAGE_NONE"},
    {"port missing", R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL"}]})",
     "Type registry datatype 'a' missing port section"},
    {"port array", R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":[]}]})",
     "Type registry datatype 'a' missing port section"},
    {"port canonical missing",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{}}]})",
     "Type registry datatype 'a' missing port canonical_iri"},
    {"port canonical number",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":1,"aliases":[]}}]})",
     "Type registry datatype 'a' missing port canonical_iri"},
    {"port aliases missing",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x"}}]})",
     "Type registry datatype 'a' missing port aliases"},
    {"port aliases missing before bad parameter",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x"},"parameter":5}]})",
     "Type registry datatype 'a' missing port aliases"},
    {"parameter section before port alias shape",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":5},)"
     R"("parameter":5}]})",
     "Type registry datatype 'a' parameter section must be an object or null"},
    {"parameter array",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":[]},)"
     R"("parameter":[],"compatible_output_to_input_ids":[]}]})",
     "Type registry datatype 'a' parameter section must be an object or null"},
    {"parameter canonical missing",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":[]},)"
     R"("parameter":{"aliases":[]}}]})",
     "Type registry datatype 'a' missing parameter canonical_iri"},
    {"parameter aliases missing",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":[]},)"
     R"("parameter":{"canonical_iri":"x"}}]})",
     "Type registry datatype 'a' missing parameter aliases"},
    {"parameter aliases not array, port aliases not array",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":"x"},)"
     R"("parameter":{"canonical_iri":"x","aliases":"x"}}]})",
     "Type registry parameter aliases must be an array"},
    {"parameter alias number",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":[]},)"
     R"("parameter":{"canonical_iri":"x","aliases":["x",1]}}]})",
     "Type registry parameter alias must be a string"},
    {"parameter alias of two entries",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"a","aliases":[]},)"
     R"("parameter":{"canonical_iri":"p","aliases":["p"]},"compatible_output_to_input_ids":[]},)"
     R"({"id":"b","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"b","aliases":[]},)"
     R"("parameter":{"canonical_iri":"p","aliases":["p"]},"compatible_output_to_input_ids":[]}]})",
     "Duplicate type registry alias: p"},
    {"parameter null loads",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":[]},)"
     R"("parameter":null,"compatible_output_to_input_ids":[]}]})",
     ""},
    {"port aliases not array before compatibility",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":{}}}]})",
     "Type registry port aliases must be an array"},
    {"port alias null",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":[null]}}]})",
     "Type registry port alias must be a string"},
    {"port alias of two entries",
     R"({"datatypes":[)" + entry("a") + "," +
         R"({"id":"b","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"b","aliases":["urn:a"]},)"
         R"("compatible_output_to_input_ids":[]}]})",
     "Duplicate type registry alias: urn:a"},
    {"same alias twice in one entry",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":["x","x"]},)"
     R"("compatible_output_to_input_ids":[]}]})",
     ""},
    {"port alias of one, parameter alias of another",
     R"({"datatypes":[)" + entry("a") + "," +
         R"({"id":"b","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"b","aliases":["b"]},)"
         R"("parameter":{"canonical_iri":"urn:a","aliases":["urn:a"]},"compatible_output_to_input_ids":[]}]})",
     ""},
    {"compatibility missing",
     R"({"datatypes":[{"id":"a","storage_kind":"QV_STORAGE_BOOL","port":{"canonical_iri":"x","aliases":[]}}]})",
     "Type registry datatype 'a' missing compatible_output_to_input_ids"},
    {"compatibility string", R"({"datatypes":[)" + entry("a", R"("a")") + "]}",
     "Type registry datatype 'a' missing compatible_output_to_input_ids"},
    {"compatibility id number", R"({"datatypes":[)" + entry("a", R"(["a",2])") + "]}",
     "Type registry datatype 'a' compatibility ids must be strings"},
    {"compatibility names a later entry",
     R"({"datatypes":[)" + entry("a", R"(["b"])") + "," + entry("b") + "]}", ""},
    {"compatibility names nothing",
     R"({"datatypes":[)" + entry("a") + "," + entry("b", R"(["a","zz"])") + "]}",
     "Type registry datatype 'b' references unknown compatibility id 'zz'"},
    {"unknown compatibility id is checked after every entry",
     R"({"datatypes":[)" + entry("a", R"(["zz"])") + R"(,{"id":"b"}]})",
     "Type registry datatype 'b' missing storage_kind"},
    {"unknown compatibility ids reported in entry order",
     R"({"datatypes":[)" + entry("a", R"(["b","y"])") + "," + entry("b", R"(["x"])") + "]}",
     "Type registry datatype 'a' references unknown compatibility id 'y'"},
};

// The order of checks is part of what callers see. In "duplicate id before other checks" the
// second entry is only {"id":"a"}, so it lacks a storage kind too, yet the duplicate is reported.
// In "unknown compatibility id is checked after every entry" the first entry names "zz", but the
// missing storage_kind of the second one wins, because ids can be resolved only once all entries
// are known.
TEST(ReadTypeRegistry, ChecksInOrder) {
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.name);
    auto registry = read_text(c.document);
    // An empty message means the document must load. The assertion ends the whole test on a
    // mismatch, since the error below can be read only when the result holds no value.
    ASSERT_EQ(registry.has_value(), std::string(c.message).empty())
        << (registry ? "" : registry.error());
    if (!registry) {
      EXPECT_EQ(registry.error(), c.message);
    }
  }
}

// Puts each replacement value at each place in a valid document, one place at a time, and demands
// a result or a message, never an exception from the JSON library for a member of an unexpected
// type.
TEST(ReadTypeRegistry, NeverThrowsWhateverAMemberHolds) {
  // Between them the two entries hold each section the reader knows: "a" has a filled
  // compatibility list and no parameter section, "b" has a parameter section and an empty list.
  // Replacing their parts therefore reaches the checks of both sections.
  auto good =
      document::parse_json_strict(R"({"datatypes":[)" + entry("a", R"(["a","b"])") + "," +
                                  R"({"id":"b","storage_kind":"QV_STORAGE_JSON",)"
                                  R"("port":{"canonical_iri":"b","aliases":["b"]},)"
                                  R"("parameter":{"canonical_iri":"b","aliases":["b","c"]},)"
                                  R"("compatible_output_to_input_ids":[]}]})");
  ASSERT_TRUE(good.has_value());
  // The list starts with the empty pointer, which is the root, so the whole document is replaced
  // too and not only its members.
  for (const std::string& pointer : test::all_pointers(*good)) {
    for (const Json& replacement : test::replacement_values()) {
      // A fresh copy for each replacement keeps the damage to one place; otherwise an earlier
      // change could end the reading before the new one is reached.
      Json changed = *good;
      changed[Json::json_pointer(pointer)] = replacement;
      SCOPED_TRACE(pointer + " = " + replacement.dump());
      // Declared outside the macro because EXPECT_NO_THROW runs its statement in a scope of its
      // own. A default-made std::expected holds a value, here an empty registry.
      std::expected<TypeRegistry, std::string> registry;
      EXPECT_NO_THROW(registry = read_type_registry(changed));
      // Success is allowed, because some replacements leave a valid document: null in place of the
      // parameter section of "b" still loads. Only a failure without a message is wrong.
      if (!registry) {
        EXPECT_FALSE(registry.error().empty());
      }
    }
  }
}

// Each entry stands for one situation. "num" shares the alias urn:num between its two sections but
// has one further alias in each. "blob" has a canonical IRI and no aliases, "mute" has no
// parameter section and an empty compatibility list, and "later" is named by "num" before it is
// defined and does not list itself. The lookup tests below depend on these details, so a change
// here can empty them of meaning.
const char* const kLookupRegistry = R"({"datatypes":[
  {"id":"num","storage_kind":"QV_STORAGE_F64",
   "port":{"canonical_iri":"urn:num:port","aliases":["urn:num:port","urn:num"]},
   "parameter":{"canonical_iri":"urn:num:param","aliases":["urn:num:param","urn:num"]},
   "compatible_output_to_input_ids":["num","later"]},
  {"id":"blob","storage_kind":"QV_STORAGE_JSON",
   "port":{"canonical_iri":"urn:blob","aliases":[]},
   "parameter":null,
   "compatible_output_to_input_ids":["blob"]},
  {"id":"mute","storage_kind":"QV_STORAGE_STRING",
   "port":{"canonical_iri":"urn:mute","aliases":["urn:mute"]},
   "compatible_output_to_input_ids":[]},
  {"id":"later","storage_kind":"QV_STORAGE_F64",
   "port":{"canonical_iri":"urn:later","aliases":["urn:later"]},
   "compatible_output_to_input_ids":["num"]}
]})";

// Port and parameter aliases form two separate name spaces, and the same text may stand in both.
TEST(TypeRegistryLookup, FindsByAliasOfTheSectionOnly) {
  TypeRegistry registry = test::registry_from_text(kLookupRegistry);
  ASSERT_EQ(registry.entries.size(), 4u);

  // The alias asked for is not the canonical IRI: urn:num leads to the entry whose port canonical
  // IRI is urn:num:port. The result also carries the parameter side of the same entry.
  auto port = find_port_datatype(registry, "urn:num");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->id, "num");
  EXPECT_EQ(port->port_canonical_iri, "urn:num:port");
  EXPECT_EQ(port->parameter_canonical_iri, "urn:num:param");
  EXPECT_EQ(port->storage_kind, StorageKind::kF64);
  EXPECT_TRUE(find_parameter_datatype(registry, "urn:num:param").has_value());
  // Each alias that belongs to one section only is asked of the other section and must not be
  // found there.
  EXPECT_FALSE(find_port_datatype(registry, "urn:num:param").has_value());
  EXPECT_FALSE(find_parameter_datatype(registry, "urn:num:port").has_value());
  // Aliases are compared exactly, upper and lower case included.
  EXPECT_FALSE(find_port_datatype(registry, "URN:NUM").has_value());

  // A canonical IRI counts only when it is listed among the aliases.
  EXPECT_FALSE(find_port_datatype(registry, "urn:blob").has_value());
  // Without a parameter section a datatype never types a parameter.
  EXPECT_FALSE(find_parameter_datatype(registry, "urn:mute").has_value());
  // The missing parameter section shows up as an empty parameter_canonical_iri. The shipped
  // registry test further down uses that empty string to skip entries that type no parameter.
  auto mute = find_port_datatype(registry, "urn:mute");
  ASSERT_TRUE(mute.has_value());
  EXPECT_EQ(mute->parameter_canonical_iri, "");
}

// With no entries even the empty string finds nothing, and two equal strings are not compatible:
// compatibility needs known datatypes, not equal text.
TEST(TypeRegistryLookup, EmptyRegistryFindsNothing) {
  TypeRegistry registry = test::registry_from_text(R"({"datatypes":[]})");
  EXPECT_FALSE(find_port_datatype(registry, "").has_value());
  EXPECT_FALSE(find_parameter_datatype(registry, std::string(document::kXsdDoubleIri)).has_value());
  EXPECT_FALSE(is_compatible_output_to_input(registry, "", ""));
}

// Both IRIs are taken as port aliases, and the answer depends on whether the list of the output's
// datatype holds the id of the input's datatype. The relation has a direction and nothing is added
// to the lists.
TEST(TypeRegistryLookup, CompatibilityFollowsTheOutputsList) {
  TypeRegistry registry = test::registry_from_text(kLookupRegistry);
  struct CompatibilityCase {
    const char* output;
    const char* input;
    bool compatible;
  };
  // Traced for two rows: urn:num is "num", whose list is ["num","later"], so an input urn:later
  // ("later") is accepted. An output urn:later has the list ["num"], so urn:later to urn:later is
  // refused although both sides are the same datatype.
  const CompatibilityCase cases[] = {
      {"urn:num", "urn:num:port", true},  // two aliases of one datatype, listed
      {"urn:num", "urn:later", true},     // names an entry further down
      {"urn:later", "urn:num", true},
      {"urn:later", "urn:later", false},  // not reflexive by itself
      {"urn:mute", "urn:mute", false},    // an empty list feeds nothing
      {"urn:num", "urn:mute", false},
      {"urn:blob", "urn:blob", false},  // its canonical IRI is no alias
      {"urn:num", "urn:unknown", false},
      {"urn:unknown", "urn:num", false},
      {"urn:num:param", "urn:num", false},  // parameter aliases do not count
  };
  for (const CompatibilityCase& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " -> " + c.input);
    EXPECT_EQ(is_compatible_output_to_input(registry, c.output, c.input), c.compatible);
  }
}

// GoogleTest builds a new fixture for each test, so the files are written afresh each time.
// Members are initialised in the order of declaration, so dir must stay first: the others write
// into it or ask it for a path.
class RegistryFiles : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  std::string good = dir.write("good.json", R"({"datatypes":[)" + entry("good") + "]}");
  std::string other = dir.write("other.json", R"({"datatypes":[)" + entry("other") + "]}");
  // Cut off after the opening bracket, so it can be opened but not parsed.
  std::string broken = dir.write("broken.json", R"({"datatypes":[)");
  // Valid JSON with the wrong structure. The difference from broken decides whether the search
  // goes on.
  std::string structure = dir.write("structure.json", R"({"datatypes":5})");
  // Only the path is made; no file is written there.
  std::string missing = dir.file("missing.json");
};

// A candidate that cannot be opened or parsed passes the search on to the next one, and when all
// fail the message is that of the last. The first one that parses ends the search, whether or not
// its structure is right.
TEST_F(RegistryFiles, TakesTheFirstCandidateThatParses) {
  struct SearchCase {
    const char* name;
    std::vector<std::string> candidates;
    std::string loaded_id;  // empty: the search fails with the message
    std::string message;
  };
  // Empty paths are skipped as if they were not there, so a list of two empty strings gives the
  // same message as an empty list. For {broken, missing} the parse failure is dropped and the
  // failed open of the second is reported; for {structure, good} the good file is never used.
  const SearchCase cases[] = {
      {"no candidates", {}, "", "Type registry path is not configured"},
      {"only empty candidates", {"", ""}, "", "Type registry path is not configured"},
      {"missing", {missing}, "", "Failed to open type registry: " + missing},
      {"directory",
       {dir.path().string()},
       "",
       "Failed to open type registry: " + dir.path().string()},
      {"missing then good", {missing, good}, "good", ""},
      {"empty skipped", {"", good, other}, "good", ""},
      {"broken then good", {broken, good}, "good", ""},
      {"broken then missing reports the last",
       {broken, missing},
       "",
       "Failed to open type registry: " + missing},
      {"bad structure does not fall through",
       {structure, good},
       "",
       "Type registry missing datatypes array"},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = load_type_registry_from(c.candidates);
    // An empty loaded_id marks a case that must fail, so its message is compared instead.
    ASSERT_EQ(registry.has_value(), !c.loaded_id.empty()) << (registry ? "" : registry.error());
    if (registry) {
      // Exactly one entry shows that the registry comes from a single file and is not merged from
      // several candidates.
      ASSERT_EQ(registry->entries.size(), 1u);
      EXPECT_EQ(registry->entries[0].id, c.loaded_id);
    } else {
      EXPECT_EQ(registry.error(), c.message);
    }
  }
}

// "--debug" adds the system's reason for the candidate the message names,
// never one an earlier candidate left.
TEST_F(RegistryFiles, TheSystemsReasonIsTheReportedCandidates) {
  // The reason is kept between calls, so it is cleared here; otherwise one left by an earlier test
  // could satisfy the first check.
  document::clear_file_refusal();
  ASSERT_FALSE(load_type_registry_from({broken, missing}).has_value());
  EXPECT_FALSE(document::last_file_refusal().empty());
  // The same two files in the other order. The missing file comes first and is refused, but the
  // message is now about the parse failure of the second, so no reason may remain.
  ASSERT_FALSE(load_type_registry_from({missing, broken}).has_value());
  EXPECT_EQ(document::last_file_refusal(), "");
}

TEST_F(RegistryFiles, ParseFailureOfTheLastCandidateIsReported) {
  auto registry = load_type_registry_from({missing, broken});
  ASSERT_FALSE(registry.has_value());
  // Only the prefix is fixed, since the rest is the JSON library's wording. The size check makes
  // sure that some description follows it.
  EXPECT_TRUE(registry.error().starts_with("Failed to parse type registry: ")) << registry.error();
  EXPECT_GT(registry.error().size(), std::string("Failed to parse type registry: ").size());
}

// Files are read up to the end of the first JSON value, unlike the strict parse that read_text
// uses for the tables above. The trailing text has unclosed brackets and would fail if it were
// parsed.
TEST_F(RegistryFiles, TextAfterTheRegistryIsNotRead) {
  std::string trailing =
      dir.write("trailing.json", R"({"datatypes":[)" + entry("good") + "]} trailing {[ text");
  auto registry = load_type_registry_from({trailing});
  ASSERT_TRUE(registry.has_value()) << registry.error();
  EXPECT_TRUE(find_port_datatype(*registry, "urn:good").has_value());
}

// Fixes the order of the search list by its paths alone; none of the listed files has to exist for
// this test.
TEST_F(RegistryFiles, CandidatesAreVariableThenProgramDirectoryThenInstalledDataThenDefault) {
  const std::string variable(kTypeRegistryPathVariable);
  auto program = platform::executable_path();
  ASSERT_TRUE(program.has_value());
  // The directory of the running test program, since that is the executable the candidates are
  // worked out from here.
  const std::filesystem::path program_dir = std::filesystem::path(*program).parent_path();
  const std::string beside = (program_dir / kTypeRegistryFileName).string();
  // The ".." is left in the path, as the candidate is compared as text and not as a resolved
  // location.
  const std::string installed =
      (program_dir / ".." / "share" / "qv-pipeline" / kTypeRegistryFileName).string();
  {
    // Removes the variable for this block, so that a value set in the developer's own environment
    // cannot add a fourth candidate. The old value returns when the block ends.
    test::ScopedEnv env(variable, std::nullopt);
    auto paths = type_registry_candidate_paths();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], beside);
    // Spells out the directory and file name, so a change of the file name constant is noticed
    // here; the comparison with installed alone would follow the constant. Separators are made
    // alike because the two sides are joined in different ways.
    EXPECT_EQ(test::native_separators(paths[1]),
              test::native_separators((program_dir / "../share/qv-pipeline").string() +
                                      "/type_registry.v0.json"));
    EXPECT_EQ(paths[1], installed);
    EXPECT_TRUE(
        paths[2].ends_with("qv_pipeline/qv_pipeline_engine/resources/type_registry.v0.json"))
        << paths[2];
  }
  {
    // A variable that is set but empty counts as not set and adds no candidate.
    test::ScopedEnv env(variable, "");
    EXPECT_EQ(type_registry_candidate_paths().size(), 3u);
  }
  {
    // The variable's path goes in front and the others move down by one; it does not replace them.
    test::ScopedEnv env(variable, good);
    auto paths = type_registry_candidate_paths();
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], good);
    EXPECT_EQ(paths[1], beside);
    EXPECT_EQ(paths[2], installed);
  }
}

// Goes through load_type_registry, so the real candidate list is used. The second part needs a
// usable registry at one of the candidates after the variable.
TEST_F(RegistryFiles, VariableWinsAndFallsThroughWhenItsFileIsMissing) {
  const std::string variable(kTypeRegistryPathVariable);
  {
    test::ScopedEnv env(variable, good);
    auto registry = load_type_registry();
    ASSERT_TRUE(registry.has_value()) << registry.error();
    EXPECT_TRUE(find_port_datatype(*registry, "urn:good").has_value());
  }
  // Neither a missing nor a broken file named by the variable is an error in itself. Which later
  // candidate answers depends on the installation, so the checks ask only that it is not the
  // scratch registry and that it knows xsd:double.
  for (const std::string& bad : {missing, broken}) {
    SCOPED_TRACE(bad);
    test::ScopedEnv env(variable, bad);
    auto registry = load_type_registry();
    ASSERT_TRUE(registry.has_value()) << registry.error();
    EXPECT_FALSE(find_port_datatype(*registry, "urn:good").has_value());
    EXPECT_TRUE(find_port_datatype(*registry, document::kXsdDoubleIri).has_value());
  }
  {
    // A file that parses ends the search even when its content is wrong.
    test::ScopedEnv env(variable, structure);
    auto registry = load_type_registry();
    ASSERT_FALSE(registry.has_value());
    EXPECT_EQ(registry.error(), "Type registry missing datatypes array");
  }
}

// The registry that ships with the programs.
class ShippedRegistry : public ::testing::Test {
 protected:
  // Loads one named file instead of calling load_type_registry, so neither the environment
  // variable nor a copy beside the program can change which registry is tested. A failed assertion
  // in SetUp keeps GoogleTest from running the test body on an empty registry.
  void SetUp() override {
    auto loaded = load_type_registry_from({QV_REGISTRY_SOURCE});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    registry = std::move(*loaded);
  }
  TypeRegistry registry;
};

// Each datatype must be found under its full IRI both as a port and as a parameter, and that IRI
// must itself be the canonical one in both sections.
TEST_F(ShippedRegistry, HoldsTheStandardDatatypesUnderTheirFullIris) {
  struct Expected {
    std::string iri;
    StorageKind kind;
  };
  const std::string xsd = "http://www.w3.org/2001/XMLSchema#";
  // Several datatypes share one storage kind: float is held as F64 like double, int and integer as
  // I64 like long, and dateTime as a string.
  const Expected expected[] = {
      {xsd + "double", StorageKind::kF64},
      {xsd + "float", StorageKind::kF64},
      {xsd + "long", StorageKind::kI64},
      {xsd + "int", StorageKind::kI64},
      {xsd + "integer", StorageKind::kI64},
      {xsd + "boolean", StorageKind::kBool},
      {xsd + "string", StorageKind::kString},
      {xsd + "dateTime", StorageKind::kString},
      {std::string(document::kRdfJsonIri), StorageKind::kJson},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.iri);
    auto port = find_port_datatype(registry, e.iri);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->port_canonical_iri, e.iri);
    EXPECT_EQ(port->storage_kind, e.kind);
    auto parameter = find_parameter_datatype(registry, e.iri);
    ASSERT_TRUE(parameter.has_value());
    EXPECT_EQ(parameter->parameter_canonical_iri, e.iri);
    // Every one of them can feed an input of its own datatype.
    EXPECT_TRUE(is_compatible_output_to_input(registry, e.iri, e.iri));
  }
  // Datatypes of one storage kind may feed each other when listed, as double does float. Double to
  // long would change the storage kind and is refused, as is string to JSON.
  EXPECT_TRUE(is_compatible_output_to_input(registry, xsd + "double", xsd + "float"));
  EXPECT_FALSE(is_compatible_output_to_input(registry, xsd + "double", xsd + "long"));
  EXPECT_FALSE(
      is_compatible_output_to_input(registry, xsd + "string", std::string(document::kRdfJsonIri)));
}

// Finds the entry by its storage kind and not by a fixed IRI, so the entry may be renamed without
// touching this test.
TEST_F(ShippedRegistry, HasAVectorOfDoublePortType) {
  // Points into registry.entries, which must not change while the pointer is in use. The loop does
  // not stop at a match, so with several vector entries the last one is tested.
  const DatatypeEntry* vector = nullptr;
  for (const DatatypeEntry& entry : registry.entries)
    if (entry.storage_kind == StorageKind::kVectorF64) vector = &entry;
  // Must be a fatal assertion, since the pointer is dereferenced right below.
  ASSERT_NE(vector, nullptr);
  auto found = find_port_datatype(registry, vector->port_canonical_iri);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, vector->id);
  EXPECT_TRUE(is_compatible_output_to_input(registry, vector->port_canonical_iri,
                                            vector->port_canonical_iri));
}

// The reader accepts a canonical IRI that is missing from the aliases, as "blob" shows above. The
// shipped registry has to be stricter: each canonical IRI must be an alias of its own entry, or a
// lookup by it would find nothing.
TEST_F(ShippedRegistry, CanonicalIrisResolveToTheirOwnEntry) {
  for (const DatatypeEntry& entry : registry.entries) {
    SCOPED_TRACE(entry.id);
    auto port = find_port_datatype(registry, entry.port_canonical_iri);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->id, entry.id);
    // An empty string means the entry has no parameter section, so there is nothing to look up.
    if (entry.parameter_canonical_iri.empty()) continue;
    auto parameter = find_parameter_datatype(registry, entry.parameter_canonical_iri);
    ASSERT_TRUE(parameter.has_value());
    EXPECT_EQ(parameter->id, entry.id);
  }
}

TEST_F(ShippedRegistry, OutputsFeedOnlyInputsOfTheSameStorageKind) {
  for (const DatatypeEntry& entry : registry.entries) {
    for (const std::string& target : entry.compatible_output_to_input_ids) {
      SCOPED_TRACE(entry.id + " -> " + target);
      // ids maps an id to its index in entries. at() finds each target because a registry naming
      // an unknown compatibility id is refused when it is read.
      EXPECT_EQ(registry.entries[registry.ids.at(target)].storage_kind, entry.storage_kind);
    }
  }
}

}  // namespace
}  // namespace qv::catalog
