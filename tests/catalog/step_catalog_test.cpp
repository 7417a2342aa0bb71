/*
 * Tests how step catalogs written as JSON-LD become StepDescriptor values, and which message comes
 * back when reading fails. Most tests build a small graph as text, write it to a scratch directory
 * through the CatalogFiles fixture and read it back with read_step_catalogs and the registry
 * loaded in SetUp. A few call load_step_catalog instead, which finds its registry itself, partly
 * through an environment variable. Tables of cases pin the lenient rules, where odd values are
 * ignored, apart from the strict ones, where they end the whole read.
 */
#include "catalog/step_catalog.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.h"
#include "document/vocabulary.h"
#include "support/test_support.h"

namespace qv::catalog {
namespace {

using document::Json;
using document::vocabulary_iri;

const std::string kXsd = "http://www.w3.org/2001/XMLSchema#";
// The explicit std::string makes the plus signs join strings; the macro alone is expected to be a
// string literal, which cannot be added to another one.
const std::string kDataDir = std::string(QV_TEST_SOURCE_DIR) + "/catalog/data";

// Only the prefixes qv, xsd and rdf are declared, so qv:S in a test graph expands to a full IRI
// while an id such as ex:S stays as written.
const char* const kContext =
    R"({"qv":"https://w3id.org/qv/qv#","xsd":"http://www.w3.org/2001/XMLSchema#",)"
    R"("rdf":"http://www.w3.org/1999/02/22-rdf-syntax-ns#"})";

// The graph goes in as raw JSON text without checks, which lets tests pass an array, an object or
// a bare string as the value of "@graph".
std::string catalog_document(const std::string& graph) {
  return std::string(R"({"@context":)") + kContext + R"(,"@graph":)" + graph + "}";
}

// A step qv:S whose members are given as JSON object members.
std::string step(const std::string& members = "") {
  // The comma is added only when there are members, because a trailing comma would be invalid
  // JSON. For the members "a":1 the result is {"@id":"qv:S","@type":"qv:ProcessingStep","a":1}.
  std::string text = R"({"@id":"qv:S","@type":"qv:ProcessingStep")";
  if (!members.empty()) text += "," + members;
  return text + "}";
}

// Takes parameter and port lists alike, since their entries all have a key. The order is kept, so
// comparing the result also checks how the reader sorted the list.
std::vector<std::string> keys_of(const auto& list) {
  std::vector<std::string> keys;
  for (const auto& entry : list) keys.push_back(entry.key);
  return keys;
}

// GoogleTest builds a new fixture object for each test, so neither files nor registry changes
// carry over from one test to another. Within a test the directory is shared, and cases in a loop
// write to the same file name again.
class CatalogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so tests can use the registry
    // without checking it. The error text is read only on failure, when the expected really holds
    // an error.
    auto loaded = load_type_registry_from({QV_REGISTRY_SOURCE});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    registry = std::move(*loaded);
  }

  std::string write(const std::string& name, const std::string& graph) {
    return dir.write(name, catalog_document(graph));
  }

  // Uses the fixture's registry, so the environment variable that load_step_catalog looks at has
  // no part in these reads. The file name is fixed, so loops depend on a write replacing the
  // previous content.
  std::expected<StepCatalog, std::string> read_graph(const std::string& graph) {
    return read_step_catalogs({write("steps.jsonld", graph)}, registry);
  }

  // The only step of a graph; a failure to read or a different count fails the test.
  StepDescriptor read_step(const std::string& graph) {
    // ASSERT macros return without a value and cannot be used in a function that returns a
    // descriptor. The checks are therefore EXPECTs, and an explicit return must keep the code from
    // touching a catalog that was not read.
    auto catalog = read_graph(graph);
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    if (!catalog) return {};
    EXPECT_EQ(catalog->size(), 1u);
    // Looks up the expanded IRI, so this helper only suits graphs whose step is qv:S under the
    // usual context.
    auto found = catalog->find(vocabulary_iri("S"));
    EXPECT_NE(found, catalog->end());
    // The EXPECT above does not stop the function, so the end iterator has to be caught here
    // before it is dereferenced. Callers then get an empty descriptor and fail on their own
    // checks.
    return found == catalog->end() ? StepDescriptor{} : found->second;
  }

  test::ScratchDir dir;
  // Empty until SetUp fills it; the helpers pass it to read_step_catalogs.
  TypeRegistry registry;
};

// Every plan node holds one value per parameter and one payload per port, so
// a short catalog listing one node thousands of times must not multiply the
// start-up work of a large pipeline.
TEST_F(CatalogFiles, LongReferenceListsAreRefused) {
  // Builds one JSON member holding the same reference many times. With qv:hasInput, qv:o and 2 it
  // gives "qv:hasInput":[{"@id":"qv:o"},{"@id":"qv:o"}].
  auto repeated = [](const std::string& member, const std::string& id, std::size_t times) {
    std::string list;
    for (std::size_t i = 0; i < times; ++i)
      list += (i == 0 ? "" : ",") + ("{\"@id\":\"" + id + "\"}");
    return "\"" + member + "\":[" + list + "]";
  };
  const std::string p = R"({"@id":"qv:p","qv:paramKey":"k"})";
  const std::string port = R"({"@id":"qv:o","qv:portKey":{"@id":"qv:o"}})";
  struct LimitCase {
    const char* name;
    std::string graph;
    std::string message;  // empty: read
  };
  // The message names the step by its expanded IRI although the graph writes qv:S.
  const std::string limit = "Step " + vocabulary_iri("S") + " lists more than 256 ";
  // The limit is inclusive: 256 entries are read and 257 are refused. Repeats of one node count
  // separately, but references that resolve to nothing do not, so 1000 of them pass. Inputs and
  // outputs have the same limit as parameters, each with its own word in the message.
  const LimitCase cases[] = {
      {"256 parameters", "[" + step(repeated("qv:hasParameter", "qv:p", 256)) + "," + p + "]", ""},
      {"257 parameters", "[" + step(repeated("qv:hasParameter", "qv:p", 257)) + "," + p + "]",
       limit + "parameters"},
      {"1000 parameters", "[" + step(repeated("qv:hasParameter", "qv:p", 1000)) + "," + p + "]",
       limit + "parameters"},
      {"unresolved references do not count",
       "[" + step(repeated("qv:hasParameter", "qv:nowhere", 1000)) + "]", ""},
      {"257 inputs", "[" + step(repeated("qv:hasInput", "qv:o", 257)) + "," + port + "]",
       limit + "inputs"},
      {"257 outputs", "[" + step(repeated("qv:hasOutput", "qv:o", 257)) + "," + port + "]",
       limit + "outputs"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = read_graph(c.graph);
    if (c.message.empty()) {
      EXPECT_TRUE(catalog.has_value()) << catalog.error();
    } else {
      ASSERT_FALSE(catalog.has_value());
      EXPECT_EQ(catalog.error(), c.message);
    }
  }
}

TEST_F(CatalogFiles, ReadsACompleteStep) {
  // Unsetting the variable keeps a registry path from the environment of the test run out of the
  // result. The variable must be cleared before load_step_catalog is called.
  test::ScopedEnv env(std::string(kTypeRegistryPathVariable), std::nullopt);
  auto catalog = load_step_catalog({kDataDir + "/scale_steps.jsonld"});
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  // at() would throw for a missing step, and the checks further down index into lists. The ASSERTs
  // on size and keys stop the test before such an access.
  ASSERT_EQ(catalog->size(), 1u);
  const std::string ex = "https://example.org/steps/";
  const StepDescriptor& scale = catalog->at(ex + "Scale");
  EXPECT_EQ(scale.iri, ex + "Scale");

  EXPECT_EQ(scale.parallelism.model, ParallelismModel::kOpenMP);
  EXPECT_EQ(scale.parallelism.preferred_threads, 2);
  EXPECT_EQ(scale.parallelism.max_threads, 8);
  EXPECT_EQ(scale.parallelism.deterministic, true);
  EXPECT_EQ(scale.parallelism.schema_version, 1);

  // Sorting by key fixes the indices used below: "factor" comes first, then the IRI, which starts
  // with "https", then "mode".
  ASSERT_EQ(keys_of(scale.parameters), (std::vector<std::string>{"factor", ex + "offset", "mode"}));
  const ParameterDescriptor& factor = scale.parameters[0];
  EXPECT_EQ(factor.iri, ex + "Scale/factor");
  EXPECT_EQ(factor.datatype, kXsd + "double");
  EXPECT_EQ(factor.storage_kind, StorageKind::kF64);
  EXPECT_TRUE(factor.has_default);
  // The default is kept as JSON text, not as a number. For the string parameter below the quotes
  // therefore belong to the value, whereas allowed_values holds plain strings.
  EXPECT_EQ(factor.default_json, "1.5");
  EXPECT_TRUE(factor.required);
  EXPECT_EQ(factor.min_value, -10.0);
  EXPECT_EQ(factor.max_value, 1000.0);
  EXPECT_TRUE(factor.allowed_values.empty());

  const ParameterDescriptor& offset = scale.parameters[1];
  EXPECT_EQ(offset.datatype, kXsd + "long");
  EXPECT_EQ(offset.storage_kind, StorageKind::kI64);
  EXPECT_FALSE(offset.has_default);
  // An empty text alone does not tell whether a default exists; has_default does.
  EXPECT_EQ(offset.default_json, "");
  EXPECT_FALSE(offset.required);
  EXPECT_FALSE(offset.min_value.has_value());
  EXPECT_FALSE(offset.max_value.has_value());

  const ParameterDescriptor& mode = scale.parameters[2];
  EXPECT_EQ(mode.datatype, kXsd + "string");
  EXPECT_EQ(mode.storage_kind, StorageKind::kString);
  EXPECT_EQ(mode.default_json, R"("linear")");
  EXPECT_EQ(mode.allowed_values, (std::vector<std::string>{"linear", "log"}));

  ASSERT_EQ(keys_of(scale.inputs), std::vector<std::string>{"in"});
  EXPECT_EQ(scale.inputs[0].iri, ex + "Scale/in");
  EXPECT_EQ(scale.inputs[0].datatype, kXsd + "double");
  // The output "out" has the same datatype but is stored as kF64, so the storage kind cannot be
  // derived from the datatype alone.
  EXPECT_EQ(scale.inputs[0].storage_kind, StorageKind::kVectorF64);
  EXPECT_TRUE(scale.inputs[0].is_multi);

  ASSERT_EQ(keys_of(scale.outputs), (std::vector<std::string>{"all", "out"}));
  EXPECT_EQ(scale.outputs[0].datatype, std::string(document::kRdfJsonIri));
  EXPECT_EQ(scale.outputs[0].storage_kind, StorageKind::kJson);
  EXPECT_FALSE(scale.outputs[0].is_multi);
  EXPECT_EQ(scale.outputs[1].datatype, kXsd + "double");
  EXPECT_EQ(scale.outputs[1].storage_kind, StorageKind::kF64);
}

TEST_F(CatalogFiles, FindsStepNodes) {
  // Writes the type as a full IRI instead of the compact name that step() uses; both forms must be
  // recognised.
  const std::string full_type =
      R"({"@id":"qv:S","@type":")" + vocabulary_iri("ProcessingStep") + R"("})";
  struct StepCase {
    const char* name;
    std::string graph;
    std::vector<std::string> steps;  // expected IRIs
  };
  // In a type array the number 5 is passed over and the string still counts, but a type given as
  // an object does not match. When "@graph" is an object its member values are the nodes. A bare
  // step as the graph thus yields nothing, because its members are the strings under "@id" and
  // "@type".
  const StepCase cases[] = {
      {"plain", "[" + step() + "]", {vocabulary_iri("S")}},
      {"type array with a number",
       R"([{"@id":"qv:S","@type":[5,"qv:ProcessingStep"]}])",
       {vocabulary_iri("S")}},
      {"full type IRI", "[" + full_type + "]", {vocabulary_iri("S")}},
      {"step without id", R"([{"@type":"qv:ProcessingStep"}])", {}},
      {"other type", R"([{"@id":"qv:S","@type":"qv:Parameter"}])", {}},
      {"type object", R"([{"@id":"qv:S","@type":{"@id":"qv:ProcessingStep"}}])", {}},
      {"graph object: member values",
       R"({"first":)" + step() + R"(,"second":5})",
       {vocabulary_iri("S")}},
      {"graph is a step itself", step(), {}},
      {"graph string", R"("qv:S")", {}},
      {"graph empty", "[]", {}},
      {"compact and full id are one step",
       "[" + step() + R"(,{"@id":")" + vocabulary_iri("S") + R"(","@type":"qv:ProcessingStep"}])",
       {vocabulary_iri("S")}},
      {"unknown prefix stays", R"([{"@id":"ex:S","@type":"qv:ProcessingStep"}])", {"ex:S"}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = read_graph(c.graph);
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    std::vector<std::string> iris;
    // The map key and the descriptor's own IRI must agree. No case expects more than one step, so
    // the lists do not depend on the order of iteration.
    for (const auto& [iri, descriptor] : *catalog) {
      EXPECT_EQ(descriptor.iri, iri);
      iris.push_back(iri);
    }
    EXPECT_EQ(iris, c.steps);
  }
}

TEST_F(CatalogFiles, LaterStepWithTheSameIriReplacesTheEarlier) {
  // Both steps are qv:S but refer to different parameters. Only "two" may remain: the later step
  // replaces the earlier one as a whole, and the parameter lists are not merged.
  const std::string first = "[" + step(R"("qv:hasParameter":{"@id":"qv:a"})") +
                            R"(,{"@id":"qv:a","qv:paramKey":"one"},)" +
                            step(R"("qv:hasParameter":{"@id":"qv:b"})") +
                            R"(,{"@id":"qv:b","qv:paramKey":"two"}])";
  EXPECT_EQ(keys_of(read_step(first).parameters), std::vector<std::string>{"two"});

  const std::string second = "[" + step(R"("qv:hasParameter":{"@id":"qv:c"})") +
                             R"(,{"@id":"qv:c","qv:paramKey":"three"}])";
  // The same rule holds across files, where the order of the paths decides. The step of b.jsonld
  // wins because its path comes second.
  auto catalog =
      read_step_catalogs({write("a.jsonld", first), write("b.jsonld", second)}, registry);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ(keys_of(catalog->at(vocabulary_iri("S")).parameters),
            std::vector<std::string>{"three"});
}

TEST_F(CatalogFiles, ReferencesReachOnlyNodesOfTheSameDocument) {
  struct ReferenceCase {
    const char* name;
    std::string graph;
    std::size_t parameters;
  };
  const std::string p = R"({"@id":"qv:p","qv:paramKey":"k"})";
  // Only objects with an "@id" act as references; strings and numbers are ignored without an
  // error. Naming a node twice gives two entries. The ids are compared before prefixes are
  // expanded, so the full IRI of qv:p does not find a node written as qv:p.
  const ReferenceCase cases[] = {
      {"plain string", "[" + step(R"("qv:hasParameter":"qv:p")") + "," + p + "]", 0},
      {"array of strings", "[" + step(R"("qv:hasParameter":["qv:p"])") + "," + p + "]", 0},
      {"one object", "[" + step(R"("qv:hasParameter":{"@id":"qv:p"})") + "," + p + "]", 1},
      {"node defined after the step",
       "[" + p + "," + step(R"("qv:hasParameter":[{"@id":"qv:p"}])") + "]", 1},
      {"twice", "[" + step(R"("qv:hasParameter":[{"@id":"qv:p"},{"@id":"qv:p"}])") + "," + p + "]",
       2},
      {"names nothing",
       "[" + step(R"("qv:hasParameter":[{"@id":"qv:nowhere"},{"@id":"qv:p"}])") + "," + p + "]", 1},
      {"compared as written",
       "[" + step(R"("qv:hasParameter":{"@id":"https://w3id.org/qv/qv#p"})") + "," + p + "]", 0},
      {"parameter list as number", "[" + step(R"("qv:hasParameter":5)") + "," + p + "]", 0},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepDescriptor descriptor = read_step(c.graph);
    EXPECT_EQ(descriptor.parameters.size(), c.parameters);
    for (const ParameterDescriptor& parameter : descriptor.parameters) {
      EXPECT_EQ(parameter.key, "k");
      // Matching works on the text as written, yet the descriptor carries the expanded IRI.
      EXPECT_EQ(parameter.iri, vocabulary_iri("p"));
    }
  }

  // A later node with the same "@id" replaces the earlier one.
  StepDescriptor replaced = read_step("[" + step(R"("qv:hasParameter":{"@id":"qv:p"})") + "," + p +
                                      R"(,{"@id":"qv:p","qv:paramKey":"late"}])");
  EXPECT_EQ(keys_of(replaced.parameters), std::vector<std::string>{"late"});

  // A node of another file is no target.
  std::string steps =
      write("steps.jsonld", "[" + step(R"("qv:hasParameter":{"@id":"qv:p"})") + "]");
  std::string nodes = write("nodes.jsonld", "[" + p + "]");
  // The file with the node comes first, so the node has already been read when the step refers to
  // it. The list is empty because of the file boundary and not because of the order.
  auto catalog = read_step_catalogs({nodes, steps}, registry);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  EXPECT_TRUE(catalog->at(vocabulary_iri("S")).parameters.empty());
}

TEST_F(CatalogFiles, ParameterKeys) {
  struct KeyCase {
    const char* members;
    std::string key;
  };
  // qv:paramKey wins if it yields a non-empty text: a plain string stays as it is, even "qv:x",
  // while a reference is expanded. Otherwise qv:parameterName is used, and with neither the key is
  // empty. The number 5 as a name does no harm here because the key was already found; without a
  // key it is an error, as NonStringWhereAStringIsRequiredNamesTheDocument shows.
  const KeyCase cases[] = {
      {R"("qv:paramKey":"qv:x")", "qv:x"},
      {R"("qv:paramKey":{"@id":"qv:x"})", vocabulary_iri("x")},
      {R"("qv:paramKey":{"@id":"qv:x"},"qv:parameterName":"name")", vocabulary_iri("x")},
      {R"("qv:paramKey":"key","qv:parameterName":5)", "key"},
      {R"("qv:parameterName":"name")", "name"},
      {R"("qv:paramKey":"","qv:parameterName":"name")", "name"},
      {R"("qv:paramKey":{"@id":""},"qv:parameterName":"name")", "name"},
      {R"("qv:paramKey":5,"qv:parameterName":"name")", "name"},
      {R"("qv:paramKey":{"x":1})", ""},
      {R"("qv:other":1)", ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.members);
    StepDescriptor descriptor = read_step("[" + step(R"("qv:hasParameter":{"@id":"qv:p"})") +
                                          R"(,{"@id":"qv:p",)" + c.members + "}]");
    // A parameter without a usable key still stays in the list, so the size is 1 in all cases.
    ASSERT_EQ(descriptor.parameters.size(), 1u);
    EXPECT_EQ(descriptor.parameters[0].key, c.key);
  }
}

TEST_F(CatalogFiles, PortKeys) {
  struct KeyCase {
    const char* members;
    std::string key;
  };
  // Unlike parameters, ports take their key only from a single reference object. A plain string, a
  // number or an array gives an empty key, and an id without a prefix, such as "in", is left
  // unchanged.
  const KeyCase cases[] = {
      {R"("qv:portKey":"in")", ""},
      {R"("qv:portKey":{"@id":"qv:in"})", vocabulary_iri("in")},
      {R"("qv:portKey":{"@id":"in"})", "in"},
      {R"("qv:portKey":5)", ""},
      {R"("qv:portKey":[{"@id":"in"}])", ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.members);
    // One node serves as both input and output, so each case checks the two lists against the same
    // expected key.
    StepDescriptor descriptor =
        read_step("[" + step(R"("qv:hasInput":{"@id":"qv:i"},"qv:hasOutput":{"@id":"qv:i"})") +
                  R"(,{"@id":"qv:i",)" + c.members + "}]");
    ASSERT_EQ(descriptor.inputs.size(), 1u);
    ASSERT_EQ(descriptor.outputs.size(), 1u);
    EXPECT_EQ(descriptor.inputs[0].key, c.key);
    EXPECT_EQ(descriptor.outputs[0].key, c.key);
  }
}

TEST_F(CatalogFiles, ListsAreSortedByUnsignedBytes) {
  // The references stand out of order on purpose. qv:none exists but has no key, so its empty key
  // must sort first.
  std::string graph =
      "[" +
      step(R"("qv:hasParameter":[{"@id":"qv:b"},{"@id":"qv:a"},{"@id":"qv:A"},{"@id":"qv:e"},)"
           R"({"@id":"qv:z"},{"@id":"qv:ab"},{"@id":"qv:none"}],)"
           R"("qv:hasInput":[{"@id":"qv:i2"},{"@id":"qv:i1"}],)"
           R"("qv:hasOutput":[{"@id":"qv:o2"},{"@id":"qv:o1"}])") +
      R"(,{"@id":"qv:b","qv:paramKey":"b"},{"@id":"qv:a","qv:paramKey":"a"},)"
      R"({"@id":"qv:A","qv:paramKey":"A"},{"@id":"qv:e","qv:paramKey":"\u00e9"},)"
      R"({"@id":"qv:z","qv:paramKey":"z"},{"@id":"qv:ab","qv:paramKey":"ab"},{"@id":"qv:none"},)"
      R"({"@id":"qv:i2","qv:portKey":{"@id":"y"}},{"@id":"qv:i1","qv:portKey":{"@id":"x"}},)"
      R"({"@id":"qv:o2","qv:portKey":{"@id":"q"}},{"@id":"qv:o1","qv:portKey":{"@id":"Q"}}])";
  StepDescriptor descriptor = read_step(graph);
  EXPECT_EQ(keys_of(descriptor.parameters),
            (std::vector<std::string>{"", "A", "a", "ab", "b", "z", "\xC3\xA9"}));
  EXPECT_EQ(keys_of(descriptor.inputs), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(keys_of(descriptor.outputs), (std::vector<std::string>{"Q", "q"}));
}

TEST_F(CatalogFiles, ParallelismHints) {
  struct HintCase {
    const char* members;
    ParallelismModel model;
    // The optionals keep a missing hint apart from a given one, so false for deterministic differs
    // from no statement at all.
    std::optional<std::int32_t> preferred;
    std::optional<std::int32_t> max;
    std::optional<bool> deterministic;
    std::optional<std::int32_t> schema;
  };
  const auto kSerial = ParallelismModel::kSerial;
  // A missing, empty or numeric model counts as serial, while a text that names no known model
  // gives kUnknown. Thread counts must be JSON integers, bare or under "@value": 4.0 and "4" are
  // dropped, and {"@value":4} gives 4. The sign is not checked, so -3 is passed on. The string
  // "true" is no boolean, and 1.5 is no schema version.
  const HintCase cases[] = {
      {"", kSerial, {}, {}, {}, {}},
      {R"("qv:parallelismMaxThreads":4.0)", kSerial, {}, {}, {}, {}},
      {R"("qv:parallelismMaxThreads":"4")", kSerial, {}, {}, {}, {}},
      {R"("qv:parallelismMaxThreads":{"@value":4})", kSerial, {}, 4, {}, {}},
      {R"("qv:parallelismModel":{"@id":"qv:BLAS"})", ParallelismModel::kBLAS, {}, {}, {}, {}},
      {R"("qv:parallelismModel":"Tbb")", ParallelismModel::kTBB, {}, {}, {}, {}},
      {R"("qv:parallelismModel":"qv:MKL")", ParallelismModel::kMKL, {}, {}, {}, {}},
      {R"("qv:parallelismModel":"threads")", ParallelismModel::kUnknown, {}, {}, {}, {}},
      {R"("qv:parallelismModel":"")", kSerial, {}, {}, {}, {}},
      {R"("qv:parallelismModel":7)", kSerial, {}, {}, {}, {}},
      {R"("qv:parallelismPreferredThreads":-3,"qv:parallelismSchemaVersion":{"@value":2})",
       kSerial,
       -3,
       {},
       {},
       2},
      {R"("qv:parallelismDeterministic":{"@value":false})", kSerial, {}, {}, false, {}},
      {R"("qv:parallelismDeterministic":"true","qv:parallelismSchemaVersion":1.5)",
       kSerial,
       {},
       {},
       {},
       {}},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.members);
    StepParallelism hints = read_step("[" + step(c.members) + "]").parallelism;
    EXPECT_EQ(hints.model, c.model);
    EXPECT_EQ(hints.preferred_threads, c.preferred);
    EXPECT_EQ(hints.max_threads, c.max);
    EXPECT_EQ(hints.deterministic, c.deterministic);
    EXPECT_EQ(hints.schema_version, c.schema);
  }
}

TEST(ParseParallelismModel, TakesTheLastSegmentInLowerCase) {
  struct ModelCase {
    std::string text;
    ParallelismModel model;
  };
  // The text after the last slash or hash is compared in lower case: "a/b#Blas" leaves "blas".
  // "x/" leaves nothing and is unknown. Since a colon does not cut, qv:MKL in a catalog is
  // recognised only because the reader expands it first. The empty text is unknown here, although
  // the reader treats an empty model as serial.
  const ModelCase cases[] = {
      {vocabulary_iri("OpenMP"), ParallelismModel::kOpenMP},
      {"omp", ParallelismModel::kOpenMP},
      {"serial", ParallelismModel::kSerial},
      {"NONE", ParallelismModel::kSerial},
      {"urn:x/Tbb", ParallelismModel::kTBB},
      {"a/b#Blas", ParallelismModel::kBLAS},
      {"a#b/mkl", ParallelismModel::kMKL},
      {"CUDA", ParallelismModel::kCUDA},
      {"urn:External", ParallelismModel::kUnknown},  // a colon does not cut
      {"external", ParallelismModel::kExternal},
      {"threads", ParallelismModel::kUnknown},
      {"open mp", ParallelismModel::kUnknown},
      {"x/", ParallelismModel::kUnknown},
      {"", ParallelismModel::kUnknown},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_parallelism_model(c.text), c.model);
  }
}

TEST_F(CatalogFiles, ParameterValuesAndBounds) {
  struct ValueCase {
    const char* members;
    std::string default_json;  // "-" when there is no default
    // Bounds are doubles however they are written in the catalog; an empty optional means that no
    // bound could be read.
    std::optional<double> min;
    std::optional<double> max;
    std::vector<std::string> allowed;
  };
  // Defaults keep their JSON form, including an "@value" wrapper, but are written compactly with
  // sorted object keys; null counts as a default. Bounds and allowed values are unwrapped instead.
  // A bound given as a string is read up to the first character that does not fit, so "1.5e3abc"
  // gives 1500, and "abc" or true gives none. Allowed values keep strings only, so
  // ["a",3,{"@value":"b"},false] leaves "a" and "b".
  const ValueCase cases[] = {
      {R"("qv:defaultValue":5)", "5", {}, {}, {}},
      {R"("qv:defaultValue":"abc")", R"("abc")", {}, {}, {}},
      {R"("qv:defaultValue":{"@value":5})", R"({"@value":5})", {}, {}, {}},
      {R"("qv:defaultValue":{"@type":"rdf:JSON","@value":"{\"a\":1}"})",
       R"({"@type":"rdf:JSON","@value":"{\"a\":1}"})",
       {},
       {},
       {}},
      {R"("qv:defaultValue":"\u00e9")", "\"\xC3\xA9\"", {}, {}, {}},
      {R"("qv:defaultValue":null)", "null", {}, {}, {}},
      {R"("qv:defaultValue":[1, {"b":2 , "a":1}])", R"([1,{"a":1,"b":2}])", {}, {}, {}},
      {R"("qv:minValue":"1.5e3abc","qv:maxValue":{"@value":"2e3"})", "-", 1500.0, 2000.0, {}},
      {R"("qv:minValue":"abc","qv:maxValue":true)", "-", {}, {}, {}},
      {R"("qv:minValue":-1,"qv:maxValue":{"@value":0.25})", "-", -1.0, 0.25, {}},
      {R"("qv:allowedValue":[1,2])", "-", {}, {}, {}},
      {R"("qv:allowedValue":"only")", "-", {}, {}, {"only"}},
      {R"("qv:allowedValue":["a",3,{"@value":"b"},false])", "-", {}, {}, {"a", "b"}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.members);
    StepDescriptor descriptor = read_step("[" + step(R"("qv:hasParameter":{"@id":"qv:p"})") +
                                          R"(,{"@id":"qv:p",)" + c.members + "}]");
    ASSERT_EQ(descriptor.parameters.size(), 1u);
    const ParameterDescriptor& parameter = descriptor.parameters[0];
    // A lone "-" is not valid JSON, so it cannot collide with a real default. An empty marker
    // would not show that has_default must be false.
    EXPECT_EQ(parameter.has_default, c.default_json != "-");
    EXPECT_EQ(parameter.default_json, c.default_json == "-" ? "" : c.default_json);
    EXPECT_EQ(parameter.min_value, c.min);
    EXPECT_EQ(parameter.max_value, c.max);
    EXPECT_EQ(parameter.allowed_values, c.allowed);
    // None of the cases names a type, and that is no error: the parameter gets no storage kind and
    // an empty datatype.
    EXPECT_EQ(parameter.storage_kind, StorageKind::kNone);
    EXPECT_EQ(parameter.datatype, "");
  }
}

TEST_F(CatalogFiles, RequiredParametersAndMultiPorts) {
  StepDescriptor descriptor = read_step(
      "[" +
      step(R"("qv:hasParameter":[{"@id":"qv:a"},{"@id":"qv:b"},{"@id":"qv:c"}],)"
           R"("qv:requiresParameter":[{"@id":"qv:a"},{"@id":"https://w3id.org/qv/qv#b"},"qv:c"],)"
           R"("qv:hasInput":[{"@id":"qv:m"},{"@id":"qv:n"}])") +
      R"(,{"@id":"qv:a","qv:paramKey":"a"},{"@id":"qv:b","qv:paramKey":"b"},{"@id":"qv:c","qv:paramKey":"c"},)"
      R"({"@id":"qv:m","qv:portKey":{"@id":"m"},"qv:isMultiPort":true},)"
      R"({"@id":"qv:n","qv:portKey":{"@id":"n"},"qv:isMultiPort":"true"}])");
  // The keys a, b and c sort in the order of the nodes, so index 1 is qv:b and index 2 is qv:c.
  ASSERT_EQ(descriptor.parameters.size(), 3u);
  EXPECT_TRUE(descriptor.parameters[0].required);
  EXPECT_FALSE(descriptor.parameters[1].required);  // compared as written
  EXPECT_FALSE(descriptor.parameters[2].required);  // a plain string is no reference
  ASSERT_EQ(descriptor.inputs.size(), 2u);
  EXPECT_TRUE(descriptor.inputs[0].is_multi);
  // Only the JSON boolean true marks a multi port; the string "true" is ignored without an error.
  EXPECT_FALSE(descriptor.inputs[1].is_multi);
}

TEST_F(CatalogFiles, ContextOnlyExpandsWhenGivenAsObjectOrArray) {
  // A lone string is no context list: the file is not even opened.
  std::string path =
      dir.write("steps.jsonld", R"({"@context":"missing.jsonld","@graph":[)" + step() + "]}");
  auto catalog = read_step_catalogs({path}, registry);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  // With no context loaded, nothing is expanded and the step is stored as qv:S. It is found all
  // the same, so the compact type name has to be accepted too.
  EXPECT_TRUE(catalog->contains("qv:S"));

  // Context files are found beside the catalog, not beside the working directory.
  std::filesystem::create_directories(dir.path() / "sub");
  dir.write("sub/ctx.jsonld", std::string(R"({"@context":)") + kContext + "}");
  // An array entry that is a string names a context file. That file wraps its prefixes in an
  // "@context" member of its own, and they must reach the catalog for qv:S to expand.
  path = dir.write("sub/steps.jsonld", R"({"@context":["ctx.jsonld"],"@graph":[)" + step() + "]}");
  catalog = read_step_catalogs({path}, registry);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  EXPECT_TRUE(catalog->contains(vocabulary_iri("S")));
}

TEST_F(CatalogFiles, ReportsTheFirstFailure) {
  const std::string good = write("good.jsonld", "[" + step() + "]");
  // Only the path is built and no file is written, so opening it has to fail.
  const std::string missing = dir.file("missing.jsonld");
  const std::string no_graph =
      dir.write("no_graph.jsonld", std::string(R"({"@context":)") + kContext + "}");
  const std::string no_context = dir.write("no_context.jsonld", R"({"@graph":[]})");
  // The element inside has both members, but the document itself is an array and must be refused.
  const std::string array = dir.write("array.jsonld", R"([{"@context":{},"@graph":[]}])");
  // The object entry is fine, so the failure comes from the second entry. Its path is looked up
  // beside the catalog, which is why the message expects it under the scratch directory.
  const std::string missing_context = dir.write(
      "missing_context.jsonld", R"({"@context":[{"qv":"urn:x"},"ctx/none.jsonld"],"@graph":[]})");
  // The text ends inside an object. It is used twice: read directly as a catalog and pulled in as
  // a context file by the next document.
  const std::string broken_context_file = dir.write("broken_ctx.jsonld", R"({"@context": {)");
  const std::string broken_context =
      dir.write("broken_context.jsonld", R"({"@context":["broken_ctx.jsonld"],"@graph":[]})");
  // qv:i has no qv:portKey, so the expected message names the port by its expanded IRI instead of
  // a key.
  const std::string bad_type =
      write("bad_type.jsonld", "[" + step(R"("qv:hasInput":{"@id":"qv:i"})") +
                                   R"(,{"@id":"qv:i","qv:portType":"xsd:nothing"}])");
  const std::string later_bad_type =
      write("later_bad_type.jsonld", "[" + step(R"("qv:hasOutput":{"@id":"qv:o"})") +
                                         R"(,{"@id":"qv:o","qv:portType":"xsd:none"}])");
  // 600 nested arrays go beyond the limit of 512 levels, which has a fixed message of its own.
  const std::string deep =
      dir.write("deep.jsonld", std::string(R"({"@context":{},"@graph":)") + std::string(600, '[') +
                                   std::string(600, ']') + "}");

  struct FailureCase {
    const char* name;
    std::vector<std::string> paths;
    std::string message;
    bool prefix_only = false;  // the library's description follows
  };
  // Paths are read in order and the first failure is returned. A good document in front does not
  // lead to a partial catalog, and faults in later documents are not mentioned. In a context file,
  // a missing or broken document is reported with the same wording as in a catalog.
  const FailureCase cases[] = {
      {"missing", {good, missing}, "Failed to open RDF document: " + missing},
      {"directory", {dir.path().string()}, "Failed to open RDF document: " + dir.path().string()},
      {"not JSON", {broken_context_file}, "Failed to parse RDF document: ", true},
      {"too deep", {deep}, "Failed to parse RDF document: nesting deeper than 512 levels"},
      {"no graph", {no_graph}, "RDF document missing @context or @graph: " + no_graph},
      {"no context", {no_context}, "RDF document missing @context or @graph: " + no_context},
      {"not an object", {array}, "RDF document missing @context or @graph: " + array},
      {"context file missing",
       {missing_context},
       "Failed to open RDF document: " + dir.file("ctx/none.jsonld")},
      {"context file broken", {broken_context}, "Failed to parse RDF document: ", true},
      {"datatype",
       {good, bad_type},
       "Unsupported input port datatype '" + kXsd + "nothing' on step '" + vocabulary_iri("S") +
           "' port '" + vocabulary_iri("i") + "'"},
      {"first failure wins",
       {bad_type, later_bad_type, missing},
       "Unsupported input port datatype '" + kXsd + "nothing' on step '" + vocabulary_iri("S") +
           "' port '" + vocabulary_iri("i") + "'"},
      {"later document after a good one",
       {later_bad_type, missing},
       "Unsupported output port datatype '" + kXsd + "none' on step '" + vocabulary_iri("S") +
           "' port '" + vocabulary_iri("o") + "'"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = read_step_catalogs(c.paths, registry);
    ASSERT_FALSE(catalog.has_value());
    if (c.prefix_only) {
      EXPECT_TRUE(catalog.error().starts_with(c.message)) << catalog.error();
      // The prefix alone would also match a message without a reason, so more text has to follow
      // it.
      EXPECT_GT(catalog.error().size(), c.message.size());
    } else {
      // Paths in the messages may mix separators depending on the platform, so both sides are
      // brought to one form before they are compared.
      EXPECT_EQ(test::native_separators(catalog.error()), test::native_separators(c.message));
    }
  }
}

TEST_F(CatalogFiles, ValueContractRulesApplyInsideTheReader) {
  // The contract has an element type but no qv:shapeKind. The unsupported qv:parameterType is
  // still reported, so a supported element type does not hide it. The message uses the key 'p',
  // since this parameter has one.
  auto catalog = read_graph(
      "[" + step(R"("qv:hasParameter":{"@id":"qv:p"})") +
      R"(,{"@id":"qv:p","qv:paramKey":"p","qv:valueContract":{"@id":"qv:c"},"qv:parameterType":"xsd:nothing"},)"
      R"({"@id":"qv:c","qv:elementType":"xsd:long"}])");
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error(), "Unsupported parameter datatype '" + kXsd + "nothing' on step '" +
                                 vocabulary_iri("S") + "' parameter 'p'");

  // With the vector shape the element type does matter: xsd:long is refused because a vector needs
  // xsd:double. This port has no key, so its IRI appears in the message.
  catalog =
      read_graph("[" + step(R"("qv:hasOutput":{"@id":"qv:o"})") +
                 R"(,{"@id":"qv:o","qv:valueContract":{"@id":"qv:c"}},)"
                 R"({"@id":"qv:c","qv:shapeKind":"qv:shape_vector","qv:elementType":"xsd:long"}])");
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error(), "Unsupported vector valueContract on step '" + vocabulary_iri("S") +
                                 "' port '" + vocabulary_iri("o") +
                                 "': qv:valueContract/qv:elementType '" + kXsd +
                                 "long' must be xsd:double for qv:shape_vector");
}

TEST_F(CatalogFiles, NonStringWhereAStringIsRequiredNamesTheDocument) {
  struct TypeErrorCase {
    const char* name;
    std::string graph;
  };
  const std::string with_parameter = step(R"("qv:hasParameter":{"@id":"qv:p"})");
  const std::string with_input = step(R"("qv:hasInput":{"@id":"qv:i"})");
  // An "@id" that is present but is not a string ends the read, while a reference that is no
  // object at all is merely skipped. The first case shows that this also holds for a node that is
  // neither a step nor referred to by one.
  const TypeErrorCase cases[] = {
      {"id of a node that is no step", "[" + step() + R"(,{"@id":5}])"},
      {"id of a step", R"([{"@id":["qv:S"],"@type":"qv:ProcessingStep"}])"},
      {"reference", "[" + step(R"("qv:hasParameter":[{"@id":5}])") + "]"},
      {"required reference", "[" + step(R"("qv:requiresParameter":{"@id":false})") + "]"},
      {"output reference", "[" + step(R"("qv:hasOutput":[{"@id":{}}])") + "]"},
      {"parameter key id", "[" + with_parameter + R"(,{"@id":"qv:p","qv:paramKey":{"@id":5}}])"},
      {"parameter name", "[" + with_parameter + R"(,{"@id":"qv:p","qv:parameterName":5}])"},
      {"port key id", "[" + with_input + R"(,{"@id":"qv:i","qv:portKey":{"@id":null}}])"},
      {"inline contract id",
       "[" + with_input + R"(,{"@id":"qv:i","qv:valueContract":{"@id":5,"@type":"x"}}])"},
  };
  for (const TypeErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("steps.jsonld", c.graph);
    // Declared outside the macro so that the result outlives the statement inside it. A default
    // expected holds an empty catalog, so the next ASSERT fails unless the read really stored an
    // error.
    std::expected<StepCatalog, std::string> catalog;
    ASSERT_NO_THROW(catalog = read_step_catalogs({path}, registry));
    ASSERT_FALSE(catalog.has_value());
    // The path in the message is the very string passed in, so no change of separators is needed
    // here.
    EXPECT_TRUE(catalog.error().starts_with("Failed to read RDF document: " + path + ": "))
        << catalog.error();
    EXPECT_NE(catalog.error().find("type must be string"), std::string::npos) << catalog.error();
  }
}

TEST_F(CatalogFiles, DeepButAllowedValuesAreKept) {
  // The document object, the graph array and the node add three levels, so the total is 503 and
  // stays below the limit of 512.
  const std::string nested = std::string(500, '[') + std::string(500, ']');
  StepDescriptor descriptor = read_step("[" + step(R"("qv:hasParameter":{"@id":"qv:p"})") +
                                        R"(,{"@id":"qv:p","qv:defaultValue":)" + nested + "}]");
  ASSERT_EQ(descriptor.parameters.size(), 1u);
  // Nested empty arrays have just one compact form, so the stored text must equal the input
  // character for character.
  EXPECT_EQ(descriptor.parameters[0].default_json, nested);
}

// Whatever JSON type any member of a full catalog holds, reading gives a
// catalog or one message and never throws.
TEST_F(CatalogFiles, NeverThrowsWhateverAMemberHolds) {
  auto original = document::parse_json_strict(test::read_file(kDataDir + "/scale_steps.jsonld"));
  ASSERT_TRUE(original.has_value());
  // Context files are looked up beside the catalog, and the changed catalog is written to the
  // scratch directory, so a copy has to be there too.
  dir.write("context.jsonld", test::read_file(kDataDir + "/context.jsonld"));
  const std::string path = dir.file("steps.jsonld");
  for (const std::string& pointer : test::all_pointers(*original)) {
    for (const Json& replacement : test::replacement_values()) {
      // Starting from a fresh copy means that just one place differs from the working catalog, and
      // the trace below names it together with its new value.
      Json changed = *original;
      changed[Json::json_pointer(pointer)] = replacement;
      SCOPED_TRACE(pointer + " = " + replacement.dump());
      test::write_file(path, changed.dump());
      std::expected<StepCatalog, std::string> catalog;
      // EXPECT instead of ASSERT lets the remaining combinations run after a throw. Success and
      // failure are both accepted, but a failure must come with a message.
      EXPECT_NO_THROW(catalog = read_step_catalogs({path}, registry));
      if (!catalog) {
        EXPECT_FALSE(catalog.error().empty());
      }
    }
  }
}

TEST_F(CatalogFiles, LoadingFirstNeedsARegistry) {
  const std::string variable(kTypeRegistryPathVariable);
  {
    // The variable is set separately in each block, so one setting ends before the next begins.
    // With no paths and no variable the result is an empty catalog, not an error.
    test::ScopedEnv env(variable, std::nullopt);
    auto catalog = load_step_catalog({});
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    EXPECT_TRUE(catalog->empty());
  }
  {
    test::ScopedEnv env(variable, dir.write("registry.json", R"({"datatypes":"none"})"));
    // There is no document to read, so the error can only come from the registry: it is loaded
    // even when the list of paths is empty. With a real catalog below, the same message shows that
    // the registry fails first.
    auto catalog = load_step_catalog({});
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(catalog.error(), "Type registry missing datatypes array");
    catalog = load_step_catalog({kDataDir + "/scale_steps.jsonld"});
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(catalog.error(), "Type registry missing datatypes array");
  }
  {
    // The reader resolves datatypes through the registry it loaded.
    test::ScopedEnv env(
        variable,
        dir.write("registry.json", R"({"datatypes":[{"id":"d","storage_kind":"QV_STORAGE_BOOL",)"
                                   R"("port":{"canonical_iri":"urn:d","aliases":["urn:d"]},)"
                                   R"("compatible_output_to_input_ids":[]}]})"));
    // The registry from SetUp is not used here. The one named by the variable knows only urn:d, so
    // the catalog that ReadsACompleteStep loads without trouble now fails at the xsd:double of
    // 'factor'.
    auto catalog = load_step_catalog({kDataDir + "/scale_steps.jsonld"});
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(catalog.error(),
              "Unsupported parameter datatype '" + kXsd +
                  "double' on step 'https://example.org/steps/Scale' parameter 'factor'");
  }
}

}  // namespace
}  // namespace qv::catalog
