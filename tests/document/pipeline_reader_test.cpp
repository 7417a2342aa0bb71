/*
 * Checks how a pipeline document on disk becomes lists of nodes, connections, steps paths and
 * plugin paths, or a single error message. Most tests write a small document, and any context
 * files it names, into a scratch directory, read it back and compare complete rows or the message.
 * Together the tables fix the rules for choosing the pipeline object, expanding prefixes,
 * resolving "@id" references and joining relative paths. They also fix which failure is reported
 * when a document has several, so a change in the order of the reader's checks shows up here.
 */
#include "document/pipeline_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "document/document_test_support.h"
#include "document/vocabulary.h"
#include "support/pipeline_text.h"
#include "support/test_support.h"

namespace qv::document {
namespace {

// Expected IRIs are made by putting the local name directly behind this, so kNs + "S" is what
// "qv:S" expands to under kQvContext.
const std::string kNs(kVocabularyNamespace);
const std::string kData = std::string(QV_TEST_SOURCE_DIR) + "/document/data";
// A bare member without the outer braces, so that a row can splice it into an object with other
// members. In a document that defines no "qv" prefix, a name such as "qv:S" stays as written.
const std::string kQvContext = R"("@context": {"qv": "https://w3id.org/qv/qv#"})";

// The tuple holds references into the node, so it must be compared while the node is alive. A
// member left out of this list is not compared by expect_rows, so a new member of the struct has
// to be added here as well.
auto fields(const PipelineNode& n) {
  return std::tie(n.id, n.step_iri, n.parameters, n.parameter_bindings);
}

auto fields(const PipelineConnection& c) {
  return std::tie(c.source_node, c.source_port, c.target_node, c.target_port, c.target_label);
}

template <typename T>
void expect_rows(const std::vector<T>& actual, const std::vector<T>& expected) {
  // Equal sizes are required first because the loop indexes both vectors with the same i. A failed
  // ASSERT returns from this helper only; the calling test goes on with its next check.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(fields(actual[i]), fields(expected[i]));
  }
}

// Sets the working directory for one test, for paths given by bare names.
class WorkingDirectory {
 public:
  // The old directory is saved in the initialiser, before the body changes it. The working
  // directory belongs to the whole process, so while this object lives, relative paths in other
  // threads are affected too.
  explicit WorkingDirectory(const std::filesystem::path& directory)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  // Running in the destructor, the restore also happens when a failed ASSERT leaves the scope
  // early, so later tests do not start in the wrong directory.
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }
  // A copy would restore the directory a second time, possibly after another object had changed
  // it.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(ReadPipelineDocument, NamedParameterForm) {
  auto spec = read_pipeline_document(kData + "/named_form.jsonld");
  ASSERT_TRUE(spec.has_value()) << spec.error();
  // Parameter values are JSON text, not plain strings: the string slow is expected with its
  // quotes, the number 5 without. Both nodes called "source" are expected, since a repeated id
  // does not merge nodes. An empty step IRI is a valid result and does not make the node fail.
  expect_rows(spec->nodes, {
                               {"source",
                                kNs + "demo/ConstantSourceStep",
                                {{"count", "5"},
                                 {"mode", R"("slow")"},
                                 {"table", R"({"a": [1, 2]})"},
                                 {"shape", R"({"cols":[1.5,true,null],"rows":2})"},
                                 {"label", R"("größe")"},
                                 {"typed", R"({"@type":"xsd:int","@value":5})"},
                                 {"qv:prefixed", "1"}},
                                {}},
                               {"scale", "urn:example:ScaleStep", {{"factor", "2"}}, {}},
                               {"source", "", {}, {}},
                               {"odd", "", {}, {}},
                               {"qv:full", "https://example.org/steps#Full", {}, {}},
                           });
  // Port keys are expanded to IRIs, while node names and labels stay as written: "qv:source" keeps
  // its prefix although the port beside it comes out as kNs + "out".
  expect_rows(spec->connections, {
                                     {"source", kNs + "out", "scale", "in", "left"},
                                     {"qv:source", "", "scale", "", ""},
                                     {"", "", "", "", ""},
                                 });
  // File and web addresses are expected without the document's directory, the other paths with
  // kData in front.
  EXPECT_EQ(spec->steps_paths,
            (std::vector<std::string>{
                kData + "/catalog/steps.jsonld", kData + "/a.jsonld",
                kData + "//opt/qv/steps.jsonld", "file:///opt/qv/steps.jsonld",
                "https://example.org/steps.jsonld", "http://example.org/steps.jsonld"}));
  EXPECT_EQ(spec->plugin_paths, (std::vector<std::string>{kData + "/plugins"}));
}

TEST(ReadPipelineDocument, BindingFormWithGraphReferences) {
  auto spec = read_pipeline_document(kData + "/binding_form.jsonld");
  ASSERT_TRUE(spec.has_value()) << spec.error();
  // In this form the values are in parameter_bindings, keyed by the full IRI of the bound
  // parameter, and parameters stays empty. The values are again JSON text, with the quotes of
  // strings kept.
  expect_rows(spec->nodes, {
                               {"reader",
                                kNs + "basic-io/OpcuaReaderStep",
                                {},
                                {{kNs + "opcua/endpoint", R"("opc.tcp://localhost:4840")"}}},
                               {"writer",
                                kNs + "basic-sinks/TessaryParquetSinkStep",
                                {},
                                {{kNs + "sink/table", R"("final")"},
                                 {kNs + "sink/rate", "2.5"},
                                 {"urn:other:param", "[1,2]"}}},
                           });
  // The second connection carries its own content, so the "@graph" element
  // with the same "@id" does not replace it.
  expect_rows(spec->connections, {
                                     {"reader", kNs + "value", "writer", kNs + "data", ""},
                                     {"reader", "", "writer", "", ""},
                                 });
  EXPECT_EQ(spec->steps_paths, (std::vector<std::string>{kData + "/steps.jsonld"}));
  EXPECT_EQ(spec->plugin_paths, (std::vector<std::string>{kData + "/plugins", "file:plugins"}));
}

struct NodeListCase {
  const char* name;
  std::string document;
  // Both parts in one string make the order of the nodes and the choice between equal ids visible
  // in a single comparison.
  std::vector<std::string> nodes;  // "id step" of each node read
};

// The presence of the key decides, not the type of its value: "qv:hasNode" holding a string, a
// number or null gives an empty list and no failure, and an empty "qv:hasNode" still hides a
// filled "qv:hasPipelineNode". A "@graph" element qualifies by a node list or by its expanded
// "@type", and the first that does wins over the top level, so "first" is read and neither "top"
// nor "second". The type must be given as a string; an object with "@id" does not count. Where two
// "@graph" elements share an "@id", a reference gets the later one.
TEST(ReadPipelineDocument, WhereTheNodesComeFrom) {
  const NodeListCase cases[] = {
      {"qv:hasNode as a string", R"({"qv:hasNode": "n"})", {}},
      {"qv:hasNode as a number", R"({"qv:hasNode": 5})", {}},
      {"qv:hasNode empty", R"({"qv:hasNode": []})", {}},
      {"qv:hasNode null", R"({"qv:hasNode": null})", {}},
      {"qv:hasNode wins over qv:hasPipelineNode",
       R"({"qv:hasNode": [], "qv:hasPipelineNode": [{"@id": "b", "qv:nodeDefinition": "s"}]})",
       {}},
      {"duplicate ids kept in document order",
       R"({"qv:hasNode": [{"@id": "a", "qv:nodeDefinition": "s1"}, {"@id": "b", "qv:nodeDefinition": "s"},
                          {"@id": "a", "qv:nodeDefinition": "s2"}]})",
       {"a s1", "b s", "a s2"}},
      {"top level when no @graph element qualifies, references resolved",
       R"({"qv:hasNode": [{"@id": "n"}],
           "@graph": [{"@id": "n", "qv:nodeDefinition": "s"}, {"@type": "ProcessingPipeline"}]})",
       {"n s"}},
      {"first qualifying @graph element",
       R"({"qv:hasNode": [{"@id": "top", "qv:nodeDefinition": "s"}],
           "@graph": [{"@id": "x"}, {"qv:hasPipelineNode": [{"@id": "first", "qv:nodeDefinition": "s"}]},
                      {"qv:hasNode": [{"@id": "second", "qv:nodeDefinition": "s"}]}]})",
       {"first s"}},
      {"@type with qv undefined does not qualify",
       R"({"@graph": [{"@type": "qv:ProcessingPipeline"},
                      {"qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "s"}]}]})",
       {"n s"}},
      {"@type of another type does not qualify",
       R"({)" + kQvContext +
           R"(, "@graph": [{"@type": ["qv:ProcessingStep", 5, {"@id": "qv:ProcessingPipeline"}]},
                      {"qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "s"}]}]})",
       {"n s"}},
      {"@graph that is not an array is ignored",
       R"({"@graph": {"qv:hasNode": []}, "qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "s"}]})",
       {"n s"}},
      {"reference to a later element with the same @id",
       R"({"qv:hasNode": [{"@id": "n"}],
           "@graph": [{"@id": "n", "qv:nodeDefinition": "s"}, {"@id": "n", "qv:nodeDefinition": "t"},
                      {"no": "id"}, 5, "n"]})",
       {"n t"}},
      {"content after the document is not read",
       R"({"qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "s"}]} and then some text)",
       {"n s"}},
  };
  for (const NodeListCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    auto spec = read_pipeline_document(scratch.write("p.jsonld", c.document));
    // The rows that yield no nodes must succeed as well; an empty list is a different result from
    // a document without any node list, which the failure table covers.
    ASSERT_TRUE(spec.has_value()) << spec.error();
    std::vector<std::string> nodes;
    for (const PipelineNode& node : spec->nodes) nodes.push_back(node.id + " " + node.step_iri);
    EXPECT_EQ(nodes, c.nodes);
  }
}

TEST(ReadPipelineDocument, DuplicateNodesKeepTheirOwnContent) {
  test::ScratchDir scratch;
  // Both nodes carry "qv:nodeDefinition", so they are content and not references. The "@graph"
  // element with the same "@id" must neither replace them nor add a third node, hence s1 and s2
  // and no from-graph.
  auto spec = read_pipeline_document(scratch.write("p.jsonld", R"({
    "qv:hasNode": [{"@id": "a", "qv:nodeDefinition": "s1"}, {"@id": "a", "qv:nodeDefinition": "s2"}],
    "@graph": [{"@id": "a", "qv:nodeDefinition": "from-graph"}]})"));
  ASSERT_TRUE(spec.has_value()) << spec.error();
  expect_rows(spec->nodes, {{"a", "s1", {}, {}}, {"a", "s2", {}, {}}});
}

// An element with "@id" but none of the members that carry a node, connection
// or binding is a reference, whatever else it holds: the indexed element
// replaces it whole.
TEST(ReadPipelineDocument, ReferenceIsReplacedWhole) {
  // The node holds "qv:hasParameterBinding", but that member does not make it content. If the two
  // objects were merged, its empty list could hide the binding of the "@graph" element; replaced
  // whole, the node ends up with the value [1] for kNs + "p".
  test::ScratchDir scratch;
  auto spec = read_pipeline_document(scratch.write("p.jsonld", R"({
    "@context": {"qv": "https://w3id.org/qv/qv#"},
    "qv:hasPipelineNode": [{"@id": "n", "qv:hasParameterBinding": []}],
    "@graph": [{"@id": "n", "qv:nodeDefinition": "qv:S",
                "qv:hasParameterBinding": {"qv:bindsParameter": {"@id": "qv:p"}, "qv:value": [1]}}]})"));
  ASSERT_TRUE(spec.has_value()) << spec.error();
  expect_rows(spec->nodes, {{"n", kNs + "S", {}, {{kNs + "p", "[1]"}}}});
}

struct ContextCase {
  const char* name;
  // Ends with a comma when it is not empty, because the test puts it straight in front of the next
  // member.
  std::string context;  // the "@context" member, or empty for none
  std::string step_iri;
};

// A file is loaded only when it is named inside an array; the same name as a single string is
// ignored and "qv:S" stays unexpanded. Inline definitions win over those from a file on either
// side: after the file they replace its prefix, before it they are not overwritten, so both rows
// give "Q#S".
TEST(ReadPipelineDocument, PrefixesFromTheContext) {
  const ContextCase cases[] = {
      {"no context", "", "qv:S"},
      {"inline object", R"("@context": {"qv": "Q#"},)", "Q#S"},
      {"context file", R"("@context": ["qv_context.jsonld"],)", kNs + "S"},
      {"single string names no file", R"("@context": "qv_context.jsonld",)", "qv:S"},
      {"number", R"("@context": 5,)", "qv:S"},
      {"inline after file replaces", R"("@context": ["qv_context.jsonld", {"qv": "Q#"}],)", "Q#S"},
      {"inline before file stays", R"("@context": [{"qv": "Q#"}, "qv_context.jsonld"],)", "Q#S"},
      {"nested file joined with the pipeline's directory", R"("@context": ["ctx/outer.jsonld"],)",
       "TOP#S"},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    // The two inner.jsonld files tell apart where a nested name is looked up. ctx/outer.jsonld
    // names "inner.jsonld", and the expected TOP# comes from the file beside the pipeline. BESIDE#
    // would mean that the name was joined with the directory of the context file naming it.
    scratch.write("qv_context.jsonld", R"({"@context": {"qv": "https://w3id.org/qv/qv#"}})");
    scratch.write("ctx/outer.jsonld", R"({"@context": ["inner.jsonld"]})");
    scratch.write("inner.jsonld", R"({"@context": {"qv": "TOP#"}})");
    scratch.write("ctx/inner.jsonld", R"({"@context": {"qv": "BESIDE#"}})");
    // The node list is a single object and not an array here, which is read as a list of one.
    auto spec = read_pipeline_document(scratch.write(
        "p.jsonld",
        "{" + c.context + R"("qv:hasNode": {"@id": "n", "qv:nodeDefinition": "qv:S"}})"));
    ASSERT_TRUE(spec.has_value()) << spec.error();
    ASSERT_EQ(spec->nodes.size(), 1u);
    EXPECT_EQ(spec->nodes[0].step_iri, c.step_iri);
  }
}

// The directory part of the given path is put in front of relative names without being made
// absolute. Given "pipes/p.jsonld", "plugins" becomes "pipes/plugins"; given the bare "p.jsonld",
// it stays "plugins" with no "./" before it. A name beginning with "file:" is unchanged in both
// cases.
TEST(ReadPipelineDocument, RelativePathsFollowThePathAsGiven) {
  test::ScratchDir scratch;
  const std::string document = R"({"@context": ["ctx.jsonld"],
    "qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "qv:S"}],
    "qv:hasStepsHeader": {"qv:stepsPath": ["catalog/steps.jsonld", "file:catalog/steps.jsonld"]},
    "qv:hasPluginsHeader": {"qv:pluginPath": "plugins"}})";
  scratch.write("pipes/p.jsonld", document);
  scratch.write("pipes/ctx.jsonld", R"({"@context": {"qv": "Q#"}})");

  {
    // Declared after scratch and inside its own block, so the old directory is back before the
    // second half starts and before scratch is destroyed.
    WorkingDirectory cwd(scratch.path());
    auto spec = read_pipeline_document("pipes/p.jsonld");
    ASSERT_TRUE(spec.has_value()) << spec.error();
    // The prefix is defined only in pipes/ctx.jsonld, so this also shows that the context file was
    // found through the same relative directory.
    EXPECT_EQ(spec->nodes.at(0).step_iri, "Q#S");
    EXPECT_EQ(spec->steps_paths, (std::vector<std::string>{"pipes/catalog/steps.jsonld",
                                                           "file:catalog/steps.jsonld"}));
    EXPECT_EQ(spec->plugin_paths, (std::vector<std::string>{"pipes/plugins"}));
  }
  {
    WorkingDirectory cwd(scratch.path() / "pipes");
    auto spec = read_pipeline_document("p.jsonld");
    ASSERT_TRUE(spec.has_value()) << spec.error();
    EXPECT_EQ(spec->nodes.at(0).step_iri, "Q#S");
    EXPECT_EQ(spec->steps_paths,
              (std::vector<std::string>{"catalog/steps.jsonld", "file:catalog/steps.jsonld"}));
    EXPECT_EQ(spec->plugin_paths, (std::vector<std::string>{"plugins"}));
  }
}

TEST(ReadPipelineDocument, OpenFailureNamesThePathAsGiven) {
  test::ScratchDir scratch;
  // A missing file, a directory, a path through directories that do not exist and an empty path
  // must all give the same message. The path in it is the caller's own text, so it is not
  // normalised or made absolute.
  const std::string paths[] = {scratch.file("missing.jsonld"), scratch.path().string(),
                               "no/such/dir/p.jsonld", ""};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto spec = read_pipeline_document(path);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error(), "Failed to open pipeline file: " + path);
  }
}

struct FailureCase {
  const char* name;
  std::string document;  // written to {dir}/p.jsonld and read from there
  // Pairs of a path relative to the scratch directory and the text to write there, mostly context
  // files that the document names.
  std::vector<std::pair<std::string, std::string>> files;
  std::string message;  // "{dir}" stands for the directory; '*' at the end: only the start
};

// The smallest node that reads without failure, so that in rows using it the expected message
// comes from something else in the document.
const std::string kNode = R"({"@id": "n", "qv:nodeDefinition": "s"})";
// The star stands where the library's own wording begins. Only the exception id in front of it is
// fixed, so the tests do not depend on positions or phrasing.
const std::string kParseFailure =
    "Failed to parse pipeline JSON: [json.exception.parse_error.101]*";
// Also expected when the chosen object has no list although a later "@graph" element has one. An
// element typed as the pipeline is chosen on its type alone, and the search does not go on behind
// it.
const std::string kMissingNodes = "Pipeline missing qv:hasNode or qv:hasPipelineNode";
// Covers elements that are not objects and references that lead nowhere. A reference is followed
// once and the result then checked like any node, so one that leads to an element without a
// definition fails here too.
const std::string kBadNode = "Pipeline node missing @id or qv:nodeDefinition";
// Both ends must be present as members, but ports and label may be missing. What the members hold
// is not checked for this message.
const std::string kBadConnection = "Pipeline connection missing qv:sourceNode/qv:targetNode";
// Expected where an element is taken as a reference and its "@id" is not a string. A node that
// also has "qv:nodeDefinition" is content, so the same bad "@id" gives the message about a node
// "@id" instead.
const std::string kBadReference =
    "Pipeline reference @id must be a string: [json.exception.type_error.302]*";

// Many rows hold two faults to fix which is reported. Context failures and a bad "@id" in "@graph"
// come before a missing node list, nodes before connections, connections before headers. Among
// context failures the last one wins: bad.jsonld does not parse, but the message names
// gone.jsonld, which is loaded after it. A context file that names itself must end in a message
// and not in endless recursion. Constants used in these rows have to be defined above the table,
// because objects in one source file are initialised in the order of their definitions.
const FailureCase kFailureCases[] = {
    // Not a document.
    {"empty file", "", {}, kParseFailure},
    {"not JSON", "qv:hasNode = []", {}, kParseFailure},
    {"comment", "// pipeline\n{\"qv:hasNode\": []}", {}, kParseFailure},
    {"truncated", R"({"qv:hasNode": [)", {}, kParseFailure},
    {"100000 levels",
     std::string(100000, '['),
     {},
     "Failed to parse pipeline JSON: nesting deeper than 512 levels"},
    {"100000 levels inside a parameter",
     R"({"qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "s", "qv:hasParameter": )" +
         std::string(100000, '{'),
     {},
     "Failed to parse pipeline JSON: nesting deeper than 512 levels"},
    {"invalid UTF-8 in a string",
     "{\"qv:hasNode\": [{\"@id\": \"n\xFF\", \"qv:nodeDefinition\": \"s\"}]}",
     {},
     kParseFailure},
    {"cut UTF-8 sequence in a key", "{\"qv:hasNode\xC3\": []}", {}, kParseFailure},
    {"number too large",
     R"({"qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "s", "qv:hasParameter":
        {"qv:parameterName": "p", "qv:parameterValue": 1e400}}]})",
     {},
     "Failed to parse pipeline JSON: [json.exception.out_of_range.406]*"},

    // Context files.
    {"missing context file",
     R"({"@context": ["missing.jsonld"], "qv:hasNode": []})",
     {},
     "Failed to open context file: {dir}/missing.jsonld"},
    {"context named by a web address",
     R"({"@context": ["https://w3id.org/qv/context.jsonld"], "qv:hasNode": []})",
     {},
     "Failed to open context file: https://w3id.org/qv/context.jsonld"},
    {"context file that is not JSON",
     R"({"@context": ["ctx.jsonld"], "qv:hasNode": []})",
     {{"ctx.jsonld", "{\"@context\": {\"qv\": }"}},
     "Failed to parse context file: *"},
    {"later context message wins",
     R"({"@context": ["ctx.jsonld", {"qv": "Q#"}, "gone.jsonld"], "qv:hasNode": []})",
     {{"ctx.jsonld", R"({"@context": ["bad.jsonld"]})"}, {"bad.jsonld", "{"}},
     "Failed to open context file: {dir}/gone.jsonld"},
    {"context file that names itself",
     R"({"@context": ["ctx.jsonld"], "qv:hasNode": []})",
     {{"ctx.jsonld", R"({"@context": ["ctx.jsonld"]})"}},
     "Failed to parse context file: context file includes itself: {dir}/ctx.jsonld"},
    {"context before the node list",
     R"({"@context": ["missing.jsonld"]})",
     {},
     "Failed to open context file: {dir}/missing.jsonld"},

    // Which object is the pipeline.
    {"empty object", "{}", {}, kMissingNodes},
    {"array", "[" + kNode + "]", {}, kMissingNodes},
    {"string", R"("qv:hasNode")", {}, kMissingNodes},
    {"null", "null", {}, kMissingNodes},
    {"node list under another key", R"({"qv:hasNodes": [)" + kNode + "]}", {}, kMissingNodes},
    {"typed @graph element before the one with nodes",
     "{" + kQvContext + R"(, "@graph": [{"@type": "qv:ProcessingPipeline"}, {"qv:hasNode": [)" +
         kNode + "]}]}",
     {},
     kMissingNodes},
    {"type among several",
     "{" + kQvContext + R"(, "@graph": [{"@type": ["qv:Other", "qv:ProcessingPipeline"]},
                                        {"qv:hasNode": [)" +
         kNode + "]}]}",
     {},
     kMissingNodes},
    {"type as a full IRI",
     R"({"@graph": [{"@type": "https://w3id.org/qv/qv#ProcessingPipeline"}, {"qv:hasNode": []}]})",
     {},
     kMissingNodes},
    {"type through another prefix",
     R"({"@context": {"v": "https://w3id.org/qv/qv#"},
         "@graph": [{"@type": "v:ProcessingPipeline"}, {"qv:hasNode": []}]})",
     {},
     kMissingNodes},
    {"type from a context file",
     R"({"@context": ["ctx.jsonld"], "@graph": [{"@type": "qv:ProcessingPipeline"}, {"qv:hasNode": []}]})",
     {{"ctx.jsonld", "{" + kQvContext + "}"}},
     kMissingNodes},

    // Nodes.
    {"node without definition", R"({"qv:hasNode": [{"@id": "n"}]})", {}, kBadNode},
    {"node without @id", R"({"qv:hasNode": [{"qv:nodeDefinition": "s"}]})", {}, kBadNode},
    {"node as a string", R"({"qv:hasNode": ["n"]})", {}, kBadNode},
    {"node as a number", R"({"qv:hasNode": [)" + kNode + ", 5]}", {}, kBadNode},
    {"node as null", R"({"qv:hasPipelineNode": [null]})", {}, kBadNode},
    {"node as a single empty object", R"({"qv:hasNode": {}})", {}, kBadNode},
    {"reference that names nothing",
     R"({"qv:hasNode": [{"@id": "n"}], "@graph": [{"@id": "m", "qv:nodeDefinition": "s"}]})",
     {},
     kBadNode},
    {"reference to an element without definition",
     R"({"qv:hasPipelineNode": [{"@id": "n"}], "@graph": [{"@id": "n", "qv:hasParameterBinding": []}]})",
     {},
     kBadNode},
    {"@graph object is no index",
     R"({"qv:hasNode": [{"@id": "n"}], "@graph": {"@id": "n", "qv:nodeDefinition": "s"}})",
     {},
     kBadNode},
    {"node failure before connection failure",
     R"({"qv:hasNode": [{"@id": "n"}], "qv:hasConnection": [{}]})",
     {},
     kBadNode},

    // Connections.
    {"connection without target",
     R"({"qv:hasNode": [], "qv:hasConnection": [{"qv:sourceNode": "a", "qv:targetPortKey": "p"}]})",
     {},
     kBadConnection},
    {"connection without source",
     R"({"qv:hasNode": [], "qv:hasConnection": {"qv:targetNode": "b"}})",
     {},
     kBadConnection},
    {"connection as a string",
     R"({"qv:hasNode": [], "qv:hasConnection": ["a->b"]})",
     {},
     kBadConnection},
    {"connection reference that names nothing",
     R"({"qv:hasNode": [], "qv:hasConnection": [{"@id": "c"}], "@graph": []})",
     {},
     kBadConnection},
    {"connection reference to an incomplete element",
     R"({"qv:hasNode": [], "qv:hasConnection": [{"@id": "c"}],
         "@graph": [{"@id": "c", "qv:sourceNode": "a"}]})",
     {},
     kBadConnection},
    {"connection failure before a bad header",
     R"({"qv:hasNode": [], "qv:hasConnection": [{}], "qv:hasStepsHeader": {"@id": 5}})",
     {},
     kBadConnection},

    // Members read as strings holding other types.
    {"node @id a number",
     R"({"qv:hasNode": [{"@id": 5, "qv:nodeDefinition": "s"}]})",
     {},
     "Pipeline node @id must be a string: [json.exception.type_error.302]*"},
    {"node @id null",
     R"({"qv:hasPipelineNode": [{"@id": null, "qv:nodeDefinition": "s"}]})",
     {},
     "Pipeline node @id must be a string: [json.exception.type_error.302]*"},
    {"node @id an object",
     R"({"qv:hasNode": [{"@id": {"@id": "n"}, "qv:nodeDefinition": "s"}]})",
     {},
     "Pipeline node @id must be a string: [json.exception.type_error.302]*"},
    {"reference @id an array", R"({"qv:hasNode": [{"@id": ["n"]}]})", {}, kBadReference},
    {"reference @id a number in the binding form",
     R"({"qv:hasPipelineNode": {"@id": 1.5}})",
     {},
     kBadReference},
    {"connection reference @id",
     R"({"qv:hasNode": [], "qv:hasConnection": [{"@id": true}]})",
     {},
     kBadReference},
    {"steps header reference @id",
     R"({"qv:hasNode": [], "qv:hasStepsHeader": {"@id": 5, "qv:stepsPath": "s.jsonld"}})",
     {},
     kBadReference},
    {"plugins header reference @id",
     R"({"qv:hasNode": [], "qv:hasPluginsHeader": [{"@id": {}}]})",
     {},
     kBadReference},
    {"binding reference @id",
     R"({"qv:hasPipelineNode": [{"@id": "n", "qv:nodeDefinition": "s",
                                 "qv:hasParameterBinding": [{"@id": 7}]}]})",
     {},
     kBadReference},
    {"@graph element @id",
     R"({"qv:hasNode": [], "@graph": [{"@id": "a"}, {"@id": 12}]})",
     {},
     "Pipeline @graph element @id must be a string: [json.exception.type_error.302]*"},
    {"@graph element @id before the node list",
     R"({"@graph": [{"@id": null}]})",
     {},
     "Pipeline @graph element @id must be a string: [json.exception.type_error.302]*"},
    {"parameter name",
     R"({"qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "s",
                         "qv:hasParameter": [{"qv:parameterName": 3, "qv:parameterValue": 1}]}]})",
     {},
     "Pipeline parameter qv:parameterName must be a string: [json.exception.type_error.302]*"},
    {"parameter name null",
     R"({"qv:hasNode": [{"@id": "n", "qv:nodeDefinition": "s",
                         "qv:hasParameter": {"qv:parameterName": null, "qv:parameterValue": 1}}]})",
     {},
     "Pipeline parameter qv:parameterName must be a string: [json.exception.type_error.302]*"},
    {"bound parameter @id",
     R"({"qv:hasPipelineNode": [{"@id": "n", "qv:nodeDefinition": "s",
         "qv:hasParameterBinding": [{"qv:bindsParameter": {"@id": 4}, "qv:value": 1}]}]})",
     {},
     "Pipeline binding qv:bindsParameter @id must be a string: [json.exception.type_error.302]*"},
    {"bound parameter @id in a referenced binding",
     R"({"qv:hasPipelineNode": [{"@id": "n", "qv:nodeDefinition": "s", "qv:hasParameterBinding": {"@id": "b"}}],
         "@graph": [{"@id": "b", "qv:bindsParameter": {"@id": [1]}, "qv:value": 1}]})",
     {},
     "Pipeline binding qv:bindsParameter @id must be a string: [json.exception.type_error.302]*"},
};

TEST(ReadPipelineDocument, Failures) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps context files of earlier rows away; otherwise a row that
    // expects a missing file could find one.
    test::ScratchDir scratch;
    const std::string dir = scratch.path().string();
    // The context files must exist before the document is read, since the reader opens them during
    // the call.
    for (const auto& [path, text] : c.files) scratch.write(path, text);
    auto spec = read_pipeline_document(scratch.write("p.jsonld", c.document));
    ASSERT_FALSE(spec.has_value());
    // The directory differs from run to run, so the placeholder in the expected message is filled
    // in only here, after the scratch directory exists.
    expect_message(spec.error(), in_dir(c.message, dir));
  }
}

// Node and connection lists are read element by element while the text is
// parsed; what can only be decided once the whole document is known (prefixes,
// references, which failure comes first) must come out as from the whole tree.
struct StreamedListCase {
  const char* name;
  std::string document;
  std::vector<std::string> nodes;        // "id step name=value ..."
  std::vector<std::string> connections;  // "source port target port label"
  // Left empty in rows that expect success. Rows that leave out this last initialiser get an empty
  // string, and the loop takes that as its sign to compare the lists.
  std::string message;                   // else the expected failure
};

std::string node_row(const PipelineNode& node) {
  std::string row = node.id + " " + node.step_iri;
  // The parameters come in the order of their names and not of the document, so the expected rows
  // list b, f, i, j although the document begins with f, i, u, b.
  for (const auto& [name, value] : node.parameters) row += " " + name + "=" + value;
  return row;
}

// Separators are written even around empty fields, so each field keeps its place: source r, target
// a and nothing else gives "r  a  ", and a missing label leaves a space at the end.
std::string connection_row(const PipelineConnection& c) {
  return c.source_node + " " + c.source_port + " " + c.target_node + " " + c.target_port + " " +
         c.target_label;
}

// A "@context" behind the lists must still expand their names, so expansion cannot be finished
// while a list is being read. References keep their place among full records, giving a, r, c. The
// number 7 must fail as a node and not resolve to the element whose "@id" is the string "7". Of a
// repeated member the last one counts, for whole lists as well as inside a node, so only "b u"
// remains. Members named like lists inside a parameter value are plain data.
TEST(ReadPipelineDocument, ListsReadWhileParsing) {
  const StreamedListCase cases[] = {
      {"prefixes defined after the lists",
       R"({"qv:hasNode": [{"@id": "a", "qv:nodeDefinition": {"@id": "ex:S"}}],
           "qv:hasConnection": [{"qv:sourceNode": "a", "qv:sourcePortKey": {"@id": "ex:o"},
                                 "qv:targetNode": "a", "qv:targetPortKey": "ex:i"}],
           "@context": {"ex": "https://e.org/#"}})",
       {"a https://e.org/#S"},
       {"a https://e.org/#o a https://e.org/#i "}},
      {"an element that is no object fails as a node, after a reference",
       R"({"@graph": [{"@id": "p", "qv:hasNode": [{"@id": "a", "qv:nodeDefinition": "s"},
                                                  {"@id": "r"}, 7,
                                                  {"@id": "c", "qv:nodeDefinition": "s"}]},
                      {"@id": "r", "qv:nodeDefinition": "t"}, {"@id": "7"}]})",
       {},
       {},
       kBadNode},
      {"reference and records in order",
       R"({"@graph": [{"@id": "p", "qv:hasNode": [{"@id": "a", "qv:nodeDefinition": "s"},
                                                  {"@id": "r"},
                                                  {"@id": "c", "qv:nodeDefinition": "s"}],
                      "qv:hasConnection": [{"@id": "k"}, {"qv:sourceNode": "a", "qv:targetNode": "c",
                                                          "qv:targetLabel": "l"}]},
                      {"@id": "r", "qv:nodeDefinition": "t"},
                      {"@id": "k", "qv:sourceNode": {"@id": "r"}, "qv:targetNode": "a"}]})",
       {"a s", "r t", "c s"},
       {"r  a  ", "a  c  l"}},
      {"parameter values as written",
       R"({"qv:hasNode": [{"@id": "a", "qv:nodeDefinition": "s", "qv:hasParameter": [
             {"qv:parameterName": "f", "qv:parameterValue": 2.50},
             {"qv:parameterName": "i", "qv:parameterValue": -3},
             {"qv:parameterName": "u", "qv:parameterValue": 18446744073709551615},
             {"qv:parameterName": "b", "qv:parameterValue": true},
             {"qv:parameterName": "n", "qv:parameterValue": null},
             {"qv:parameterName": "s", "qv:parameterValue": "q\"\u0001\u00e9"},
             {"qv:parameterName": "j", "qv:parameterValue": {"@type": "rdf:JSON", "@value": "[1]"}},
             {"qv:parameterName": "o", "qv:parameterValue": {"z": 1, "qv:hasNode": [1],
                                                             "qv:hasConnection": {}}},
             {"qv:parameterName": "i", "qv:parameterValue": 4},
             {"qv:parameterName": "skipped"}]}]})",
       {"a s b=true f=2.5 i=4 j=[1] n=null o={\"qv:hasConnection\":{},\"qv:hasNode\":[1],\"z\":1} "
        "s=\"q\\\"\\u0001é\" u=18446744073709551615"},
       {}},
      {"single parameter object",
       R"({"qv:hasNode": [{"@id": "a", "qv:nodeDefinition": "s",
                           "qv:hasParameter": {"qv:parameterName": "k", "qv:parameterValue": [1, 2]}}]})",
       {"a s k=[1,2]"},
       {}},
      {"the last of repeated members wins",
       R"({"qv:hasNode": [{"@id": "x", "qv:nodeDefinition": "s", "@id": "a", "qv:nodeDefinition": "t"}],
           "qv:hasNode": [{"@id": "b", "qv:nodeDefinition": "u"}]})",
       {"b u"},
       {}},
      {"lists of a @graph element that is no pipeline are not read",
       R"({"@graph": [{"@id": "x", "qv:hasConnection": [{"bad": 1}]},
                      {"qv:hasNode": [{"@id": "a", "qv:nodeDefinition": "s"}],
                       "qv:hasConnection": [{"qv:sourceNode": "a", "qv:targetNode": "a"}]}]})",
       {"a s"},
       {"a  a  "}},
      {"a bad reference before a bad node fails as a reference",
       R"({"qv:hasNode": [{"@id": 5}, {"@id": "a"}, {"qv:nodeDefinition": "s"}]})",
       {},
       {},
       kBadReference},
      {"a bad node before a bad reference fails as a node",
       R"({"qv:hasNode": [{"qv:nodeDefinition": "s"}, {"@id": 5}]})",
       {},
       {},
       kBadNode},
      {"a node @id of another type",
       R"({"qv:hasNode": [{"@id": "a", "qv:nodeDefinition": "s"}, {"@id": [1], "qv:nodeDefinition": "s"}]})",
       {},
       {},
       "Pipeline node @id must be a string: [json.exception.type_error.302]*"},
      {"a failing node stops the connections from being read",
       R"({"qv:hasNode": [{"@id": "a"}], "qv:hasConnection": [{"@id": 5}]})",
       {},
       {},
       kBadNode},
      {"a bad connection after good ones",
       R"({"qv:hasNode": [], "qv:hasConnection": [{"qv:sourceNode": "a", "qv:targetNode": "b"},
                                                  {"qv:sourceNode": "a"}]})",
       {},
       {},
       kBadConnection},
  };
  for (const StreamedListCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    auto spec = read_pipeline_document(scratch.write("p.jsonld", c.document));
    // A failed result has no lists to compare, so a failure row ends here with continue and the
    // next row is still run.
    if (!c.message.empty()) {
      ASSERT_FALSE(spec.has_value());
      expect_message(spec.error(), c.message);
      continue;
    }
    ASSERT_TRUE(spec.has_value()) << spec.error();
    std::vector<std::string> nodes, connections;
    for (const PipelineNode& node : spec->nodes) nodes.push_back(node_row(node));
    // This c hides the row of the outer loop, but only within this statement; the comparisons
    // below use the row again.
    for (const PipelineConnection& c : spec->connections) connections.push_back(connection_row(c));
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(connections, c.connections);
  }
}

// Members that are optional or read as IRIs give empty results for other types.
TEST(ReadPipelineDocument, OtherTypesInOptionalMembersAreIgnored) {
  test::ScratchDir scratch;
  // Presence is enough for the required members: "qv:nodeDefinition" holding [1] gives an empty
  // step IRI, and null for "qv:sourceNode" gives an empty name, neither of them a failure. Only a
  // member that must be a string, such as a node's "@id", fails on another type. None of the
  // "@graph" elements is chosen as the pipeline, so the lists are read from the top level.
  auto spec = read_pipeline_document(scratch.write("p.jsonld", R"({
    "@context": 5,
    "@graph": [{"@type": 5}, {"@type": {"@id": "qv:ProcessingPipeline"}}, {"@id": "x", "@type": null}],
    "qv:hasNode": [{"@id": "n", "qv:nodeDefinition": [1],
                    "qv:hasParameter": [{"qv:parameterName": "p", "qv:parameterValue": null}]}],
    "qv:hasConnection": {"@id": "c", "qv:sourceNode": null, "qv:targetNode": [],
                         "qv:sourcePortKey": null, "qv:targetPortKey": {"@id": false},
                         "qv:targetLabel": {"@value": "l"}},
    "qv:hasStepsHeader": [5, null, {"qv:stepsPath": {"@id": "s.jsonld"}}, {"qv:stepsPath": [[]]}],
    "qv:hasPluginsHeader": "plugins"})"));
  ASSERT_TRUE(spec.has_value()) << spec.error();
  // A null parameter value is kept as the text null; only a parameter without the value member is
  // dropped.
  expect_rows(spec->nodes, {{"n", "", {{"p", "null"}}, {}}});
  // The connection has an "@id", but "qv:sourceNode" beside it makes it content, so it is not
  // looked up in "@graph", where nothing is called "c".
  expect_rows(spec->connections, {{"", "", "", "", ""}});
  // Header elements that are not objects are skipped, and a path counts only as a string: neither
  // an object with "@id" nor a nested array yields one.
  EXPECT_TRUE(spec->steps_paths.empty());
  EXPECT_TRUE(spec->plugin_paths.empty());
}

// Documents put together from text pieces, as the engine tests write theirs,
// read back with every awkward character where it was written.
TEST(ReadPipelineDocument, DocumentsWrittenPieceByPieceReadBack) {
  const std::string texts[] = {
      "plain", "say \"hi\"", "back\\slash", "line\nfeed\r\ttab", "\x01\x1f\x7f\b\f", "Größe"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    test::ScratchDir scratch;
    // The same text is used as node id, parameter value, connection source and label, so each of
    // these places has to escape it properly. One missing escape, for the quote in say "hi" for
    // example, would break the whole document.
    const std::string document = test::pipeline_document(
        test::json_array({test::node_item(text, "qv:S", {{"text", test::json_string(text)}}),
                          test::node_item("b", "qv:T")}),
        test::json_array({test::connection_item(text, "qv:out", "b", "qv:in", text)}),
        {R"("@id": "urn:p")", test::steps_header("s.jsonld")});
    auto spec = read_pipeline_document(scratch.write("p.jsonld", document));
    ASSERT_TRUE(spec.has_value()) << spec.error() << "\n" << document;
    ASSERT_EQ(spec->nodes.size(), 2u);
    EXPECT_EQ(spec->nodes[0].id, text);
    EXPECT_EQ(spec->nodes[0].step_iri, kNs + "S");
    ASSERT_EQ(spec->nodes[0].parameters.size(), 1u);
    // The parameter is stored as JSON text with its escapes, so it is parsed before the
    // comparison; the id above is already plain text and is compared directly.
    EXPECT_EQ(nlohmann::json::parse(spec->nodes[0].parameters.at("text")), text);
    expect_rows(spec->connections, {{text, kNs + "out", "b", kNs + "in", text}});
    ASSERT_EQ(spec->steps_paths.size(), 1u);
    // Only the file name is compared, because the reader puts the scratch directory in front of
    // the relative path.
    EXPECT_EQ(std::filesystem::path(spec->steps_paths[0]).filename(), "s.jsonld");
  }
}

}  // namespace
}  // namespace qv::document
