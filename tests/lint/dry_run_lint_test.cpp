// The lint of --dry-run through the built engine: each kind of mistake a
// pipeline author makes is listed with its file and place (and "did you mean"
// where a close name exists), while a normal run of the same command line
// keeps its own message and exit code and prints no lint line.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/pipeline_text.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

// Feeds small pipelines to the engine and compares its standard error and exit code with expected
// values. mistakes() is the table: a row holds nodes and connections as JSON text, an optional
// edit that breaks the document, and what a dry run and a normal run must say. The table test
// writes each document and runs it both ways; the later tests cover --strict and --graph with
// pipelines of their own. All runs go through DryRunLint::run, which supplies the same plugins and
// catalogs, so results differ only through the pipeline and the added arguments.
const std::string kLegacyCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/legacy_steps.jsonld";
const std::string kFeedCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/builtin_feed.jsonld";
// Steps whose plugin hands out a signature of another description.
const std::string kBadSigCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/plan_bad_sig.jsonld";
// Steps no plugin in the test's directory provides.
const std::string kUnprovidedCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/extension_steps.jsonld";

const std::string kRamp = "qv:test/legacy/Ramp";
const std::string kRecord = "qv:test/legacy/Record";
const std::string kWindow = "qv:basic-signal/FifoWindowBufferStep";
const std::string kThreshold = "qv:basic-signal/ThresholdCheckStep";
const std::string kSource = "qv:test/builtin/TextSource";
// The engine reports steps by full name: 'qv:test/legacy/Recrod' in a pipeline is expected in
// messages as this prefix plus 'test/legacy/Recrod'.
const std::string kNs = "https://w3id.org/qv/qv#";

// One row of the table. The helpers write the pipeline's members under their right names; edit
// then breaks what they cannot write wrongly, such as a member name. dry_code and run_code are
// separate because the two runs can disagree: a pipeline without connections passes the dry run
// with a warning, code 0, but fails when executed, code 1.
struct Mistake {
  const char* name;
  // JSON texts, one per node. Their order matters, since messages number nodes from 1, as in
  // 'nodes 1, 3' for a repeated id.
  std::vector<std::string> nodes;
  std::vector<std::string> connections;
  std::pair<std::string, std::string> edit;  // text replaced in the document, when set
  std::vector<std::string> args;             // further arguments
  // Searched for as a substring, so it may stop early and leave the rest open, as 'error: is not
  // JSON: ' does.
  std::string lint;                          // a line of the dry run, after "<file>: "
  int dry_code;
  std::string run_err;  // the normal run's standard error, exactly
  int run_code;
};

// GoogleTest builds a new fixture for each TEST_F, so tests do not share dir; the rows of the
// table test do share it and overwrite the same pipeline file.
class DryRunLint : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::string plugins = dir.file("plugins");

  // Gathers the plugins in one directory for --plugins, which must exist before copy_file can
  // write into it. No plugin for kUnprovidedCatalog is copied: the row 'step no plugin provides'
  // relies on a step that is described but has no library.
  void SetUp() override {
    std::filesystem::create_directories(plugins);
    std::filesystem::copy_file(std::string(QV_STANDARD_PLUGIN_DIR) + "/qv_standard_steps" QV_LIB,
                               dir.path() / "plugins" / "qv_standard_steps" QV_LIB);
    copy_test_plugin("legacy_steps", plugins);
    copy_test_plugin("builtin_feed", plugins);
    copy_test_plugin("plan_bad_sig", plugins);
  }

  // A node whose path parameter is a file in dir named after its id, so two recorders need
  // different ids to get different files. json_string turns the path into a JSON string, as
  // node_item takes parameter values as JSON text.
  std::string record(const std::string& id = "rec") {
    return node_item(id, kRecord, {{"path", json_string(dir.file(id))}});
  }

  ProgramRun run(const std::string& pipeline, const std::vector<std::string>& more) {
    std::vector<std::string> args{"--pipeline", pipeline,       "--plugins",
                                  plugins,      "--iterations", "1"};
    // Each catalog gets its own --steps. kUnprovidedCatalog is given as well, so that its steps
    // are found by name and fail only later, when a plugin is looked for.
    for (const std::string& catalog : {std::string(QV_STANDARD_CATALOG), kLegacyCatalog,
                                       kFeedCatalog, kBadSigCatalog, kUnprovidedCatalog})
      args.insert(args.end(), {"--steps", catalog});
    args.insert(args.end(), more.begin(), more.end());
    return run_engine(args);
  }

  // A member, not a constant table, because the rows contain paths below this test's dir.
  std::vector<Mistake> mistakes();
};

// Builds the rows from shared parts, mostly variations on the working pair ramp -> rec. Three
// outcomes occur. A warning alone leaves the dry run at 0, even where the normal run then fails
// for want of input. An expected error line goes with code 1 in both runs. A warning can also come
// with 1 when the same slip causes an error: 'misspelt step member' and 'node without a step' make
// one edit and check the two lines it produces.
std::vector<Mistake> DryRunLint::mistakes() {
  const std::string ramp = node_item("ramp", kRamp);
  // Fits record() with its default id 'rec'. Rows that need another node or port name at either
  // end build their own connection.
  const std::string wire = connection_item("ramp", "value", "rec", "value");
  // The raw string keeps the inner quotes: the parameter is a JSON string holding the text {}, not
  // an empty object.
  const std::string source = node_item("src", kSource, {{"text", R"("{}")"}});
  // What the normal run prints when rec gets no input, whether the connection is absent or the
  // connection list was misspelt and not read.
  const std::string failed = "Execution failed for node rec\n";
  return {
      {"misspelt parameter key",
       {ramp, node_item("w", kWindow, {{"sise", "3"}}), record()},
       {connection_item("ramp", "value", "w", "value"), wire},
       {},
       {},
       "warning: node 'w': parameter 'sise' is not a parameter of step '" + kNs +
           "basic-signal/FifoWindowBufferStep' and is not used (did you mean 'size'?)",
       0,
       "",
       0},
      {"parameter key of another step",
       {ramp, node_item("th", kThreshold, {{"threshold", "1"}, {"unit", R"("C")"}}), record()},
       {connection_item("ramp", "value", "th", "value"), wire},
       {},
       {},
       "warning: node 'th': parameter 'unit' is not a parameter of step '" + kNs +
           "basic-signal/ThresholdCheckStep' and is not used (its parameters: direction, "
           "threshold)",
       0,
       "",
       0},
      {"misspelt connection list",
       {ramp, record()},
       {wire},
       {"\"qv:hasConnection\"", "\"qv:hasConnections\""},
       {},
       "warning: pipeline: unknown member 'qv:hasConnections', not read (did you mean "
       "'qv:hasConnection'?)",
       0,
       failed,
       1},
      {"input port without a connection",
       {ramp, record()},
       {},
       {},
       {},
       "warning: node 'rec': input port 'value' has no connection; the step receives nothing "
       "there",
       0,
       failed,
       1},
      {"two nodes with one id",
       {ramp, record(), node_item("ramp", kRamp)},
       {wire},
       {},
       {},
       "warning: node 'ramp': the id is used by nodes 1, 3; connections reach only the last of "
       "them",
       0,
       "",
       0},
      {"outputs reaching nothing",
       {ramp, record(), node_item("spare", kRamp)},
       {wire},
       {},
       {},
       "warning: node 'spare': none of its outputs is connected; what it computes reaches nothing",
       0,
       "",
       0},
      {"misspelt step",
       {ramp, node_item("rec", "qv:test/legacy/Recrod")},
       {wire},
       {},
       {},
       "error: node 'rec': step '" + kNs +
           "test/legacy/Recrod' is not in the steps catalog (did you mean '" + kNs +
           "test/legacy/Record'?)",
       1,
       "Step not found in catalog: " + kNs + "test/legacy/Recrod\n",
       1},
      {"misspelt step member",
       {ramp, record()},
       {wire},
       {R"("rec", "qv:nodeDefinition")", R"("rec", "qv:nodeDefiniton")"},
       {},
       "warning: node 'rec': unknown member 'qv:nodeDefiniton', not read (did you mean "
       "'qv:nodeDefinition'?)",
       1,
       "Pipeline node missing @id or qv:nodeDefinition\n",
       1},
      {"node without a step",
       {ramp, record()},
       {wire},
       {R"("rec", "qv:nodeDefinition")", R"("rec", "qv:nodeDefiniton")"},
       {},
       "error: node 'rec': has no qv:nodeDefinition",
       1,
       "Pipeline node missing @id or qv:nodeDefinition\n",
       1},
      {"node without an id",
       {ramp, record()},
       {wire},
       {R"({"@id": "rec", )", "{"},
       {},
       "error: node 2: has no @id",
       1,
       "Pipeline node missing @id or qv:nodeDefinition\n",
       1},
      {"node written as a text",
       {ramp, R"("rec")"},
       {},
       {},
       {},
       "error: node 2: is not an object",
       1,
       "Pipeline node missing @id or qv:nodeDefinition\n",
       1},
      {"step given as a number",
       {ramp, record()},
       {wire},
       {R"("qv:nodeDefinition": {"@id": "qv:test/legacy/Record"})", R"("qv:nodeDefinition": 7)"},
       {},
       "error: node 'rec': qv:nodeDefinition is neither a string nor an object with '@id'",
       1,
       "Step not found in catalog: \n",
       1},
      {"connection to a misspelt node",
       {ramp, record()},
       {connection_item("ramp", "value", "recc", "value")},
       {},
       {},
       "error: connection 1 (ramp -> recc): target node 'recc' is not in the pipeline (did you "
       "mean 'rec'?)",
       1,
       "Connection references unknown node\n",
       1},
      {"connection from a missing node",
       {ramp, record()},
       {connection_item("source", "value", "rec", "value")},
       {},
       {},
       "error: connection 1 (source -> rec): source node 'source' is not in the pipeline",
       1,
       "Connection references unknown node\n",
       1},
      {"misspelt output port",
       {ramp, record()},
       {connection_item("ramp", "valeu", "rec", "value")},
       {},
       {},
       "error: connection 1 (ramp -> rec): output port 'valeu' is not an output of node 'ramp' "
       "(did you mean 'value'?)",
       1,
       "Unknown output port key 'valeu' on node 'ramp'\n",
       1},
      {"input port of another step",
       {ramp, record()},
       {connection_item("ramp", "value", "rec", "in")},
       {},
       {},
       "error: connection 1 (ramp -> rec): input port 'in' is not an input of node 'rec' (its "
       "inputs: value)",
       1,
       "Unknown input port key 'in' on node 'rec'\n",
       1},
      {"misspelt port member",
       {ramp, record()},
       {wire},
       {"\"qv:targetPortKey\"", "\"qv:targetPort\""},
       {},
       "warning: connection 1 (ramp -> rec): unknown member 'qv:targetPort', not read (did you "
       "mean 'qv:targetPortKey'?)",
       1,
       "Unknown input port key '' on node 'rec'\n",
       1},
      {"json into a number",
       {source, record()},
       {connection_item("src", "data", "rec", "value")},
       {},
       {},
       "error: connection 1 (src -> rec): Incompatible connection from node 'src' port 'data' to "
       "node 'rec' port 'value' (output type 'http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON', "
       "input type 'http://www.w3.org/2001/XMLSchema#double'). Insert step '" +
           kNs + "basic-io/JsonScalarToDoubleStep' between these ports.",
       1,
       "Incompatible connection from node 'src' port 'data' to node 'rec' port 'value' (output "
       "type 'http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON', input type "
       "'http://www.w3.org/2001/XMLSchema#double'). Insert step '" +
           kNs + "basic-io/JsonScalarToDoubleStep' between these ports.\n",
       1},
      {"number into the sink",
       {ramp,
        node_item("sink", "qv:basic-sinks/TessaryParquetSinkStep", {{"pipelineId", R"("p")"}})},
       {connection_item("ramp", "value", "sink", "data")},
       {},
       {},
       "error: connection 1 (ramp -> sink): Incompatible connection from node 'ramp' port 'value' "
       "to node 'sink' port 'data' (output type 'http://www.w3.org/2001/XMLSchema#double', input "
       "type 'http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON'). Insert step '" +
           kNs + "basic-io/NumberToRowStep' between these ports.",
       1,
       "Incompatible connection from node 'ramp' port 'value' to node 'sink' port 'data' (output "
       "type 'http://www.w3.org/2001/XMLSchema#double', input type "
       "'http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON'). Insert step '" +
           kNs + "basic-io/NumberToRowStep' between these ports.\n",
       1},
      {"cycle",
       {ramp, node_item("a", kThreshold, {{"threshold", "1"}}),
        node_item("b", "qv:basic-io/JsonScalarToDoubleStep")},
       {connection_item("a", "event", "b", "data"), connection_item("b", "value", "a", "value")},
       {},
       {},
       "error: connections: they form a cycle; nodes on it or after it: 'a', 'b'",
       1,
       "Pipeline has cycles (DAG check failed)\n",
       1},
      {"node feeding itself",
       {node_item("a", "qv:basic-io/NumberToRowStep"), record()},
       {connection_item("a", "data", "a", "value")},
       {},
       {},
       "error: connections: they form a cycle; nodes on it or after it: 'a'",
       1,
       "Pipeline has cycles (DAG check failed)\n",
       1},
      {"connection without a target",
       {ramp, record()},
       {wire},
       {R"(, "qv:targetNode": "rec")", ""},
       {},
       "error: connection 1 (ramp -> ): needs both qv:sourceNode and qv:targetNode",
       1,
       "Pipeline connection missing qv:sourceNode/qv:targetNode\n",
       1},
      {"parameter without its value",
       {ramp, node_item("w", kWindow, {{"size", "3"}}), record()},
       {connection_item("ramp", "value", "w", "value"), wire},
       {"\"qv:parameterValue\": 3", "\"qv:parameterVal\": 3"},
       {},
       "warning: node 'w', parameter 1: needs both qv:parameterName and qv:parameterValue; "
       "skipped",
       0,
       "",
       0},
      {"parameter given twice",
       {ramp, node_item("w", kWindow, {{"size", "3"}, {"size", "4"}}), record()},
       {connection_item("ramp", "value", "w", "value"), wire},
       {},
       {},
       "warning: node 'w': parameter 'size' is given more than once; the last value is used",
       0,
       "",
       0},
      {"required parameter missing",
       {ramp, node_item("th", kThreshold), record()},
       {connection_item("ramp", "value", "th", "value"), wire},
       {},
       {},
       "error: node 'th': Missing required parameter 'threshold' for node th",
       1,
       "Missing required parameter 'threshold' for node th\n",
       1},
      {"parameter out of range",
       {ramp, node_item("w", kWindow, {{"size", "0"}}), record()},
       {connection_item("ramp", "value", "w", "value"), wire},
       {},
       {},
       "error: node 'w': Parameter 'size' on node w must be >= 1.000000",
       1,
       "Parameter 'size' on node w must be >= 1.000000\n",
       1},
      {"parameter of the wrong type",
       {ramp, node_item("w", kWindow, {{"size", R"("three")"}}), record()},
       {connection_item("ramp", "value", "w", "value"), wire},
       {},
       {},
       "error: node 'w': Failed to parse parameter 'size' for node w",
       1,
       "Failed to parse parameter 'size' for node w\n",
       1},
      {"misspelt command-line option",
       {ramp, record()},
       {wire},
       {},
       {"--iteration", "3"},
       "warning: unknown argument '--iteration', skipped (did you mean '--iterations'?)",
       0,
       "",
       0},
      {"misspelt node list",
       {ramp, record()},
       {wire},
       {"\"qv:hasNode\"", "\"qv:hasNodes\""},
       {},
       "warning: pipeline: unknown member 'qv:hasNodes', not read (did you mean 'qv:hasNode'?)",
       1,
       "Pipeline missing qv:hasNode or qv:hasPipelineNode\n",
       1},
      {"bindings in the named form",
       {ramp, record()},
       {wire},
       {R"("qv:nodeDefinition": {"@id": "qv:test/legacy/Ramp"})",
        R"("qv:nodeDefinition": {"@id": "qv:test/legacy/Ramp"}, "qv:hasParameterBinding": [])"},
       {},
       "warning: node 'ramp': qv:hasParameterBinding is not read in a pipeline that lists its "
       "nodes under qv:hasNode",
       0,
       "",
       0},
      {"two connections into one value",
       {ramp, node_item("ramp2", kRamp), record()},
       {wire, connection_item("ramp2", "value", "rec", "value")},
       {},
       {},
       "warning: node 'rec': input port 'value' has 2 connections but takes one value; one of "
       "them is lost",
       0,
       "",
       0},
      {"plugin built against another description",
       {ramp, record(), node_item("bad", "qv:test/plan/WrongSigStep", {{"p", "1"}})},
       {wire},
       {},
       {},
       "error: node 'bad': Signature mismatch for step: " + kNs +
           "test/plan/WrongSigStep (the plugin was built against another description of the "
           "step: run qv_siggen on this catalog and rebuild it)",
       1,
       "Signature mismatch for step: " + kNs + "test/plan/WrongSigStep\n",
       1},
      {"step no plugin provides",
       {ramp, node_item("lim", "qv:test/ext/Limit", {{"limit", "1"}}), record()},
       {connection_item("ramp", "value", "lim", "in"),
        connection_item("lim", "out", "rec", "value")},
       {},
       {},
       "error: node 'lim': No plugin provides step: " + kNs + "test/ext/Limit",
       1,
       "No plugin provides step: " + kNs + "test/ext/Limit\n",
       1},
      {"not JSON",
       {ramp, record()},
       {wire},
       {R"("@graph": [)", R"("@graph": [,)"},
       {},
       "error: is not JSON: ",
       1,
       "Failed to parse pipeline JSON: ",
       1},
  };
}

// Runs each row twice on the same file, first with --dry-run and then without, so that both
// outputs stem from one document. A failed EXPECT lets the loop go on to the next row.
TEST_F(DryRunLint, EveryMistakeIsListedWithItsPlaceAndARunKeepsItsMessage) {
  for (const Mistake& m : mistakes()) {
    SCOPED_TRACE(m.name);
    std::string document = pipeline_document(json_array(m.nodes), json_array(m.connections));
    if (!m.edit.first.empty()) {
      // find takes the first match only, so the text to replace has to be specific: the edits to
      // rec's 'qv:nodeDefinition' carry the id or the step name, because the member name alone
      // would hit ramp, the first node.
      const auto at = document.find(m.edit.first);
      // Without this, a row whose text no longer occurs would run the intact pipeline. ASSERT
      // leaves the whole test, so later rows are not tried.
      ASSERT_NE(at, std::string::npos) << document;
      document.replace(at, m.edit.first.size(), m.edit.second);
    }
    const std::string path = dir.write("p.jsonld", document);
    // Rows share dir, so what an earlier one left under these names goes first. Removing a file
    // that does not exist is not an error.
    for (const char* output : {"rec", "ramp"}) std::filesystem::remove(dir.path() / output);

    // The lambda is called on the spot and works on a copy of m.args, which the normal run below
    // needs without --dry-run.
    ProgramRun checked = run(path, [&] {
      std::vector<std::string> args = m.args;
      args.push_back("--dry-run");
      return args;
    }());
    EXPECT_EQ(checked.exit_code, m.dry_code) << checked.err;
    // Extra arguments mark a row about the command line, whose lint line starts with 'command
    // line: ' in place of the pipeline's path. Rows about the pipeline itself must therefore leave
    // args empty.
    const std::string file = m.args.empty() ? path + ": " : "command line: ";
    // A search, not a comparison, since one slip may produce several lines: a misspelt
    // 'qv:nodeDefinition' gives an unknown-member warning and a missing-definition error.
    EXPECT_NE(checked.err.find(file + m.lint), std::string::npos)
        << "wanted: " << file + m.lint << "\ngot:\n"
        << checked.err;

    ProgramRun normal = run(path, m.args);
    EXPECT_EQ(normal.exit_code, m.run_code) << normal.err;
    // A text that ends in a newline is the complete expected output. One without it is matched as
    // a beginning: 'Failed to parse pipeline JSON: ' leaves the detail after it open.
    if (m.run_err.ends_with("\n"))
      EXPECT_EQ(normal.err, m.run_err);
    else
      EXPECT_TRUE(normal.err.starts_with(m.run_err)) << normal.err;
    // Lint lines carry this mark right after the path or 'command line', as in 'command line:
    // warning: unknown argument'. The same holds for the error mark below.
    EXPECT_EQ(normal.err.find(": warning: "), std::string::npos) << normal.err;
    EXPECT_EQ(normal.err.find(": error: "), std::string::npos) << normal.err;
  }
}

// Checks one file with and without --strict, so the option is the only difference between the
// runs. The pipeline has no connections, which the lint treats as a matter for warnings, not
// errors.
TEST_F(DryRunLint, WarningsFailTheDryRunOnlyWhenStrict) {
  const std::string path =
      dir.write("p.jsonld", pipeline_document(json_array({node_item("ramp", kRamp), record()})));
  // The full line with its newline, searched for in both outputs: --strict changes the exit code
  // from 0 to 1, while the line still reads 'warning'.
  const std::string warning =
      path +
      ": warning: node 'rec': input port 'value' has no connection; the step receives "
      "nothing there\n";
  ProgramRun lenient = run(path, {"--dry-run"});
  EXPECT_EQ(lenient.exit_code, 0);
  EXPECT_NE(lenient.err.find(warning), std::string::npos) << lenient.err;
  ProgramRun strict = run(path, {"--dry-run", "--strict"});
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_NE(strict.err.find(warning), std::string::npos) << strict.err;
}

// The same two nodes as in the test above, with the missing connection added. Under --strict a
// single warning would give 1, so code 0 together with empty output shows there was none.
TEST_F(DryRunLint, ACleanPipelinePassesStrictWithoutALine) {
  const std::string path =
      dir.write("p.jsonld",
                pipeline_document(json_array({node_item("ramp", kRamp), record()}),
                                  json_array({connection_item("ramp", "value", "rec", "value")})));
  ProgramRun result = run(path, {"--dry-run", "--strict"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

// The pipeline has two faults, an unknown step on 'lost' and a connection to 'recc'. The dry run
// fails but still writes the graph; the normal run fails and writes none.
TEST_F(DryRunLint, GraphOfAFailedCheckShowsThePlanAsFarAsItGoes) {
  // The second connection names a node that is not there: plan building
  // stops at it, the graph still has every node and the first connection.
  const std::string path =
      dir.write("p.jsonld",
                pipeline_document(json_array({node_item("ramp", kRamp), record(),
                                              node_item("lost", "qv:test/legacy/Nothing")}),
                                  json_array({connection_item("ramp", "value", "rec", "value"),
                                              connection_item("ramp", "value", "recc", "value")})));
  const std::string graph = dir.file("plan.dot");
  ProgramRun result = run(path, {"--dry-run", "--graph", graph});
  EXPECT_EQ(result.exit_code, 1);
  // Only the beginning is compared, so lint lines may follow. The unknown step is named first,
  // although the second connection is wrong too.
  EXPECT_TRUE(result.err.starts_with("Step not found in catalog: " + kNs + "test/legacy/Nothing\n"))
      << result.err;
  ASSERT_TRUE(std::filesystem::exists(graph));
  const std::string dot = read_file(graph);
  EXPECT_TRUE(dot.starts_with("digraph plan {\n")) << dot;
  // 'lost' has to be drawn as well, although its step is in no catalog.
  for (const char* id : {"ramp", "rec", "lost"}) EXPECT_NE(dot.find(id), std::string::npos) << id;
  // The one valid connection: ramp is n0 and rec is n1, matching their order in the node list, and
  // o0 and i0 are the 'value' ports at its two ends.
  EXPECT_NE(dot.find("n0:o0:s -> n1:i0"), std::string::npos) << dot;

  // A normal run writes no graph for a plan it could not build.
  std::filesystem::remove(graph);
  // Same pipeline and graph path without --dry-run. The earlier graph was removed first, so a file
  // found afterwards could only come from this run.
  EXPECT_EQ(run(path, {"--graph", graph}).exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(graph));
}

}  // namespace
}  // namespace qv::test
