// The standard steps through the built engine: pipelines that load the
// shipped catalog and plugin, fed by a JSON source step or by the built-in
// OPC UA reader running a stand-in program, observed through recorder steps
// and the engine's exit code and standard error.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/pipeline_text.h"
#include "support/test_support.h"
#include "tessary_native/tessary_support.h"

namespace qv::test {
namespace {

// Describes the JSON source and the recorders that the tests place around the steps they check.
const std::string kFeedCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/builtin_feed.jsonld";
// A source of 1, 2, 3 ... one value per iteration.
const std::string kRampCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/legacy_steps.jsonld";

// These short ids serve as node types in the pipeline documents. The engine's refusals print them
// with the prefix written out, so the expected texts further down look different.
const std::string kScalar = "qv:basic-io/JsonScalarToDoubleStep";
const std::string kWindow = "qv:basic-signal/FifoWindowBufferStep";
const std::string kStats = "qv:basic-signal/WindowStatisticsStep";
const std::string kThreshold = "qv:basic-signal/ThresholdCheckStep";
const std::string kReader = "qv:basic-io/OpcuaReaderStep";
const std::string kToRow = "qv:basic-io/NumberToRowStep";
const std::string kSink = "qv:basic-sinks/TessaryParquetSinkStep";

// The line the engine adds after a failing step's own line. Tests compare the whole of standard
// error, so the line end belongs to it.
std::string execution_failed(const std::string& id) {
  return "Execution failed for node " + id + "\n";
}

// Runs the engine as a separate program on files in a scratch directory. A test describes nodes
// and connections, run() turns them into a document, and the recorder nodes leave files that
// recorded() reads back. GoogleTest builds a new fixture for each test, but the runs within one
// test share the directory and what earlier runs left there.
class StepsEngine : public ::testing::Test {
 protected:
  // Has to stay declared before plugins, whose initializer calls dir.file: members are initialized
  // in the order of their declaration.
  ScratchDir dir;
  std::string plugins = dir.file("plugins");

  void SetUp() override {
    // Must come first, because copy_file does not create missing directories.
    std::filesystem::create_directories(plugins);
    std::filesystem::copy_file(std::string(QV_STANDARD_PLUGIN_DIR) + "/qv_standard_steps" QV_LIB,
                               dir.path() / "plugins" / "qv_standard_steps" QV_LIB);
    copy_test_plugin("builtin_feed", plugins);
    copy_test_plugin("legacy_steps", plugins);
  }

  // Loads the test catalogs beside the shipped one, so a document may mix shipped steps with test
  // sources and recorders. A test that needs the shipped catalog alone calls run_document itself.
  ProgramRun run(const std::vector<std::string>& nodes, const std::vector<std::string>& connections,
                 int iterations = 1, std::vector<platform::EnvChange> env = {}) {
    return run_document(pipeline_document(json_array(nodes), json_array(connections)),
                        {QV_STANDARD_CATALOG, kFeedCatalog, kRampCatalog}, iterations,
                        std::move(env));
  }

  ProgramRun run_document(const std::string& document, const std::vector<std::string>& catalogs,
                          int iterations, std::vector<platform::EnvChange> env) {
    std::vector<std::string> args{"--pipeline",   dir.write("p.jsonld", document),
                                  "--plugins",    plugins,
                                  "--iterations", std::to_string(iterations)};
    // The option is repeated, one --steps for each catalog.
    for (const std::string& catalog : catalogs) args.insert(args.end(), {"--steps", catalog});
    return run_engine(args, std::move(env));
  }

  // A recorder of JSON input: the file holds what its last run received.
  std::string recorder(const std::string& id) {
    // The id names both the node and its file in the scratch directory, which is how recorded(id)
    // finds the file again.
    return node_item(id, "qv:test/builtin/JsonRecorder", {{"path", json_string(dir.file(id))}});
  }
  // A missing file means that the recorder did not run. It gets a text of its own so that it
  // cannot be mistaken for a recorder that received empty input. Because the file outlives a run,
  // a test that loops over cases has to remove it before each one.
  std::string recorded(const std::string& id) {
    const auto path = dir.path() / id;
    return std::filesystem::exists(path) ? read_file(path) : "<nothing>";
  }

  // A stand-in for qv-opcua-server whose n-th run prints the n-th reading,
  // so one reader node yields a different value in every iteration.
  std::vector<platform::EnvChange> readings(const std::vector<std::string>& lines) {
    std::string text;
    // One reading per line, and the script picks by line number, so a reading must not contain a
    // line break.
    for (const std::string& line : lines) text += line + "\n";
    dir.write("readings", text);
    const std::string program = dir.write("reader.sh",
                                          "#!/bin/sh\n"
                                          "d=$(dirname \"$0\")\n"
                                          "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                          "echo $n > \"$d/count\"\n"
                                          "sed -n \"${n}p\" \"$d/readings\"\n");
    // The file has to be executable, since the reader starts it as a program.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Passed on as a change to the engine's environment, where the reader step looks up which
    // program to start.
    return {{"QV_OPCUA_SERVER_CMD", program}};
  }
};

// {"t": {"value": v, "statusCode": "Good"}} as the reader prints it.
std::string reading(const std::string& value) {
  // The value is pasted in as JSON text, so a string must bring its own quotes: "NaN" has to be
  // given with them, 21.5 without.
  return R"({"t":{"value":)" + value + R"(,"dataType":"Double","statusCode":"Good"}})";
}

std::string reader_node() {
  return node_item("read", kReader,
                   {{"endpoint", R"("opc.tcp://127.0.0.1:4840/qv-demo")"},
                    {"nodes", R"({"t": "ns=1;s=Temperature"})"}});
}

// What a recorder writes for JSON input: a line with the payload's kind and byte count, then the
// text itself. For {} that is "kind=6 size=2", a line break and {}.
std::string recorded_json(const std::string& json) {
  return "kind=6 size=" + std::to_string(json.size()) + "\n" + json;
}

struct ScalarCase {
  const char* name;
  std::string input;   // the source's JSON text
  // The text "" in quotes is an empty string given as the parameter, which leaves the choice to
  // the step; it is not a missing parameter.
  std::string member;  // JSON text of the parameter
  std::string event;   // recorded event, when ok
  std::string err;     // the step's line, when it fails
};

// The threshold step has a limit of 20, so the event shows which number came through: 21.5 exceeds
// it and 19 does not. The first input has a second member "p" to prove that the named one is
// picked. A case with an empty err is expected to succeed.
const ScalarCase kScalarCases[] = {
    {"reader shape", R"({"temp":{"value":21.5,"statusCode":"Good"},"p":{"value":1}})", R"("temp")",
     R"({"value":21.5,"threshold":20.0,"direction":"above","exceeded":true})", ""},
    {"only member", R"({"temp":{"value":19,"statusCode":"Good"}})", R"("")",
     R"({"value":19.0,"threshold":20.0,"direction":"above","exceeded":false})", ""},
    {"bad status", R"({"temp":{"value":null,"statusCode":"BadNodeIdUnknown"}})", R"("temp")", "",
     "JsonScalarToDoubleStep [member 'temp']: status is BadNodeIdUnknown\n"},
    {"missing member", R"({"pressure":{"value":1013}})", R"("temp")", "",
     "JsonScalarToDoubleStep [member 'temp']: no such member in the input (members: pressure)\n"},
    {"several members, none named", R"({"a":1,"b":2})", R"("")", "",
     "JsonScalarToDoubleStep: input object has 2 members (a, b); set parameter 'member' to one of "
     "them\n"},
    {"text value", R"({"temp":{"value":"running","statusCode":"Good"}})", R"("temp")", "",
     "JsonScalarToDoubleStep [member 'temp']: value is a string (\"running\"), not a number\n"},
};

TEST_F(StepsEngine, JsonScalarToDoublePicksTheMemberOrFailsWithItsOwnLine) {
  for (const ScalarCase& c : kScalarCases) {
    SCOPED_TRACE(c.name);
    // Without this, a failing case would find the event of the case before it and the check for
    // "<nothing>" would fail.
    std::filesystem::remove(dir.path() / "rec");
    ProgramRun result =
        run({node_item("src", "qv:test/builtin/TextSource", {{"text", json_string(c.input)}}),
             node_item("scalar", kScalar, {{"member", c.member}}),
             node_item("check", kThreshold, {{"threshold", "20"}}), recorder("rec")},
            {connection_item("src", "data", "scalar", "data"),
             connection_item("scalar", "value", "check", "value"),
             connection_item("check", "event", "rec", "in")});
    // A success must also leave standard error empty; a stray warning fails the case.
    if (c.err.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(recorded("rec"), recorded_json(c.event));
    } else {
      EXPECT_EQ(result.exit_code, 1);
      // The order counts: the step's own line comes first, then the engine's line with the node
      // id.
      EXPECT_EQ(result.err, c.err + execution_failed("scalar"));
      // The steps after the failed node must not have run.
      EXPECT_EQ(recorded("rec"), "<nothing>");
    }
  }
}

// The value and the threshold are pasted into JSON, so they are kept as text.
struct ThresholdCase {
  const char* value;
  const char* threshold;
  const char* direction;  // JSON text; empty: the default
  const char* event;
};

// The first case gives no direction and must behave as "above". Equality does not count, as 20
// against 20 shows, and the negative pair checks that -5.5 is below -5.
const ThresholdCase kThresholdCases[] = {
    {"25", "20", "", R"({"value":25.0,"threshold":20.0,"direction":"above","exceeded":true})"},
    {"20", "20", R"("above")",
     R"({"value":20.0,"threshold":20.0,"direction":"above","exceeded":false})"},
    {"-5.5", "-5", R"("below")",
     R"({"value":-5.5,"threshold":-5.0,"direction":"below","exceeded":true})"},
    {"25", "20", R"("below")",
     R"({"value":25.0,"threshold":20.0,"direction":"below","exceeded":false})"},
};

TEST_F(StepsEngine, ThresholdCheckReportsAboveAndBelow) {
  for (const ThresholdCase& c : kThresholdCases) {
    SCOPED_TRACE(c.event);
    ParameterBindings params{{"threshold", c.threshold}};
    // Tests the first character: an empty text leaves the parameter out altogether, so that the
    // step's default applies.
    if (*c.direction) params.push_back({"direction", c.direction});
    // The source emits an object with the single member "x", for example {"x":25}. The scalar node
    // therefore needs no member parameter.
    ProgramRun result =
        run({node_item("src", "qv:test/builtin/TextSource",
                       {{"text", json_string(std::string(R"({"x":)") + c.value + "}")}}),
             node_item("scalar", kScalar), node_item("check", kThreshold, params), recorder("rec")},
            {connection_item("src", "data", "scalar", "data"),
             connection_item("scalar", "value", "check", "value"),
             connection_item("check", "event", "rec", "in")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(recorded("rec"), recorded_json(c.event));
  }
}

struct WindowCase {
  const char* name;
  int size;
  int iterations;
  // Empty means that the recorder must not have run at all.
  std::string stats;  // what the recorder holds after the run
};

// Iteration n delivers the value n. A window of 3 after five iterations holds 3, 4, 5: the mean is
// 4 and the deviation is the root of 2/3, about 0.8165. After two iterations the same window is
// not full, so the statistics do not run.
const WindowCase kWindowCases[] = {
    {"window of one", 1, 2,
     R"({"count":1,"nan_count":0,"mean":2.0,"min":2.0,"max":2.0,"stddev":0.0})"},
    {"fewer iterations than the window", 3, 2, ""},
    {"window just filled", 3, 3,
     R"({"count":3,"nan_count":0,"mean":2.0,"min":1.0,"max":3.0,"stddev":0.816496580927726})"},
    {"oldest values dropped", 3, 5,
     R"({"count":3,"nan_count":0,"mean":4.0,"min":3.0,"max":5.0,"stddev":0.816496580927726})"},
};

TEST_F(StepsEngine, WindowBufferFeedsStatisticsOnceFull) {
  QV_SKIP_ON_WINDOWS("the stand-in reader program is a shell script");
  for (const WindowCase& c : kWindowCases) {
    SCOPED_TRACE(c.name);
    // The script counts its runs in this file. Left in place, the second case would begin with
    // reading 3, because the first case has already used two.
    std::filesystem::remove(dir.path() / "count");
    // The second case expects no recording and would otherwise find the one left by the first.
    std::filesystem::remove(dir.path() / "rec");
    // Five readings cover the longest case; shorter ones stop before the end of the list.
    ProgramRun result =
        run({reader_node(), node_item("scalar", kScalar),
             node_item("window", kWindow, {{"size", std::to_string(c.size)}}),
             node_item("stats", kStats), recorder("rec")},
            {connection_item("read", "data", "scalar", "data"),
             connection_item("scalar", "value", "window", "value"),
             connection_item("window", "window", "stats", "window"),
             connection_item("stats", "stats", "rec", "in")},
            c.iterations,
            readings({reading("1"), reading("2"), reading("3"), reading("4"), reading("5")}));
    // Until the window is full every iteration still succeeds; only the
    // nodes after the window stay idle.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The recorder's file shows its last run, so this checks the window as it stood after the
    // final iteration.
    EXPECT_EQ(recorded("rec"), c.stats.empty() ? "<nothing>" : recorded_json(c.stats));
  }
}

// The reader and the scalar node feed all three windows, so each iteration offers the same value
// three times. Separate windows end with 3, 4 in a and b. If a and b shared one, it would hold 4,
// 4 with a deviation of 0.
TEST_F(StepsEngine, EveryWindowNodeKeepsItsOwnWindow) {
  QV_SKIP_ON_WINDOWS("the stand-in reader program is a shell script");
  // Two windows of the same size fed by one value per iteration: a shared
  // window would take every value twice.
  const std::vector<std::string> nodes{reader_node(),
                                       node_item("scalar", kScalar),
                                       node_item("a", kWindow, {{"size", "2"}}),
                                       node_item("b", kWindow, {{"size", "2"}}),
                                       node_item("c", kWindow, {{"size", "3"}}),
                                       node_item("stats_a", kStats),
                                       node_item("stats_b", kStats),
                                       node_item("stats_c", kStats),
                                       recorder("rec_a"),
                                       recorder("rec_b"),
                                       recorder("rec_c")};
  std::vector<std::string> connections{connection_item("read", "data", "scalar", "data")};
  // Made a std::string rather than a char pointer so that "stats_" + w joins two texts.
  for (const std::string w : {"a", "b", "c"}) {
    connections.push_back(connection_item("scalar", "value", w, "value"));
    connections.push_back(connection_item(w, "window", "stats_" + w, "window"));
    connections.push_back(connection_item("stats_" + w, "stats", "rec_" + w, "in"));
  }
  ProgramRun result = run(nodes, connections, 4,
                          readings({reading("1"), reading("2"), reading("3"), reading("4")}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The values 3 and 4: the mean is 3.5 and both lie 0.5 away from it.
  const std::string last_two =
      R"({"count":2,"nan_count":0,"mean":3.5,"min":3.0,"max":4.0,"stddev":0.5})";
  EXPECT_EQ(recorded("rec_a"), recorded_json(last_two));
  EXPECT_EQ(recorded("rec_b"), recorded_json(last_two));
  // The window of 3 is full from the third iteration on and ends with 2, 3, 4, which shows that
  // its size does not affect the other two.
  EXPECT_EQ(
      recorded("rec_c"),
      recorded_json(
          R"({"count":3,"nan_count":0,"mean":3.0,"min":2.0,"max":4.0,"stddev":0.816496580927726})"));
}

// The window holds 1, NaN and infinity after the third iteration, the first in which it is full.
// NaN is skipped and counted, which leaves two values; infinity then makes mean and max infinite
// and the deviation undefined, and the JSON shows all three as null.
TEST_F(StepsEngine, StatisticsSkipNaNAndCarryInfinities) {
  QV_SKIP_ON_WINDOWS("the stand-in reader program is a shell script");
  // The reader writes non-finite doubles as text; the JSON object has null
  // where the double outputs carry NaN or infinity, which the threshold sees.
  ProgramRun result = run(
      {reader_node(), node_item("scalar", kScalar), node_item("window", kWindow, {{"size", "3"}}),
       node_item("stats", kStats), node_item("check", kThreshold, {{"threshold", "1e300"}}),
       recorder("rec"), recorder("event")},
      {connection_item("read", "data", "scalar", "data"),
       connection_item("scalar", "value", "window", "value"),
       connection_item("window", "window", "stats", "window"),
       connection_item("stats", "stats", "rec", "in"),
       connection_item("stats", "max", "check", "value"),
       connection_item("check", "event", "event", "in")},
      3, readings({reading("1"), reading(R"("NaN")"), reading(R"("Infinity")")}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(
      recorded("rec"),
      recorded_json(R"({"count":2,"nan_count":1,"mean":null,"min":1.0,"max":null,"stddev":null})"));
  // The proof that the "max" port carries infinity itself: only a value above 1e300 gives exceeded
  // true, and NaN would give false. The event still shows the value as null.
  EXPECT_EQ(
      recorded("event"),
      recorded_json(R"({"value":null,"threshold":1e+300,"direction":"above","exceeded":true})"));
}

// The first iteration succeeds and the second reads a bad status. One bad reading ends the run
// with exit code 1, even after a good iteration.
TEST_F(StepsEngine, BadStatusInTheReadersOutputFailsTheRun) {
  QV_SKIP_ON_WINDOWS("the stand-in reader program is a shell script");
  ProgramRun result =
      run({reader_node(), node_item("scalar", kScalar, {{"member", R"("t")"}}),
           node_item("window", kWindow, {{"size", "1"}})},
          {connection_item("read", "data", "scalar", "data"),
           connection_item("scalar", "value", "window", "value")},
          2,
          readings({reading("1"),
                    R"({"t":{"value":null,"dataType":"Null","statusCode":"BadNotConnected"}})"}));
  EXPECT_EQ(result.exit_code, 1);
  // The whole of standard error: the good first iteration must have left nothing there.
  EXPECT_EQ(result.err, "JsonScalarToDoubleStep [member 't']: status is BadNotConnected\n" +
                            execution_failed("scalar"));
}

// Nodes and connections that the engine must turn down, with the exact and only text on standard
// error.
struct RefusedCase {
  const char* name;
  std::vector<std::string> nodes;
  std::vector<std::string> connections;
  std::string err;
};

TEST_F(StepsEngine, CatalogRefusesUnusableNodesBeforeAnythingRuns) {
  // The text {} has no members, so a scalar step that ran would print a failure line of its own.
  // The exact comparison below would show it.
  const std::string src = node_item("src", "qv:test/builtin/TextSource", {{"text", R"("{}")"}});
  // The sizes 0 and 1000001 lie just outside the allowed range of 1 to 1000000. The connection
  // cases check the hint as well: it names a step where one bridges the two types, and is absent
  // for a double into a window port. The window case takes its numbers from the ramp, whose output
  // connects to a double port directly.
  const RefusedCase cases[] = {
      {"window of zero",
       {node_item("w", kWindow, {{"size", "0"}})},
       {},
       "Parameter 'size' on node w must be >= 1.000000\n"},
      {"window too large",
       {node_item("w", kWindow, {{"size", "1000001"}})},
       {},
       "Parameter 'size' on node w must be <= 1000000.000000\n"},
      {"no threshold",
       {node_item("th", kThreshold)},
       {},
       "Missing required parameter 'threshold' for node th\n"},
      {"unknown direction",
       {node_item("th", kThreshold, {{"threshold", "1"}, {"direction", R"("sideways")"}})},
       {},
       "Invalid value for parameter 'direction' on node th. Allowed: above, below\n"},
      {"json into a double port",
       {src, node_item("w", kWindow)},
       {connection_item("src", "data", "w", "value")},
       "Incompatible connection from node 'src' port 'data' to node 'w' port 'value' (output type "
       "'http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON', input type "
       "'http://www.w3.org/2001/XMLSchema#double'). Insert step "
       "'https://w3id.org/qv/qv#basic-io/JsonScalarToDoubleStep' between these ports.\n"},
      {"double into a window port",
       {src, node_item("scalar", kScalar), node_item("stats", kStats)},
       {connection_item("src", "data", "scalar", "data"),
        connection_item("scalar", "value", "stats", "window")},
       "Incompatible connection from node 'scalar' port 'value' to node 'stats' port 'window' "
       "(output type 'http://www.w3.org/2001/XMLSchema#double', input type "
       "'https://w3id.org/qv/qv#VectorF64')\n"},
      {"double into the sink",
       {src, node_item("scalar", kScalar), node_item("sink", kSink, {{"pipelineId", R"("p")"}})},
       {connection_item("src", "data", "scalar", "data"),
        connection_item("scalar", "value", "sink", "data")},
       "Incompatible connection from node 'scalar' port 'value' to node 'sink' port 'data' "
       "(output type 'http://www.w3.org/2001/XMLSchema#double', input type "
       "'http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON'). Insert step "
       "'https://w3id.org/qv/qv#basic-io/NumberToRowStep' between these ports.\n"},
      {"window into the sink",
       {node_item("ramp", "qv:test/legacy/Ramp"), node_item("w", kWindow),
        node_item("sink", kSink, {{"pipelineId", R"("p")"}})},
       {connection_item("ramp", "value", "w", "value"),
        connection_item("w", "window", "sink", "data")},
       "Incompatible connection from node 'w' port 'window' to node 'sink' port 'data' "
       "(output type 'https://w3id.org/qv/qv#VectorF64', input type "
       "'http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON'). Insert step "
       "'https://w3id.org/qv/qv#basic-io/NumberToRowStep' between these ports.\n"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One iteration is requested, but the refusal has to come before it.
    ProgramRun result = run(c.nodes, c.connections);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(StepsEngine, ShippedCatalogDescribesTheBuiltInsForTheWholeChain) {
  QV_SKIP_ON_WINDOWS("the stand-in reader program is a shell script");
  // The demo's chain, reader to store, with no catalog of the pipeline's own.
  const std::string workspace = dir.file("workspace");
  // A window of 2 over three iterations is full in the second and third, so the sink runs twice.
  // Its status output goes to a recorder, which checks that port along with the stored files.
  ProgramRun result =
      run({reader_node(), node_item("scalar", kScalar),
           node_item("window", kWindow, {{"size", "2"}}), node_item("stats", kStats),
           node_item("sink", "qv:basic-sinks/TessaryParquetSinkStep",
                     {{"pipelineId", R"("demo")"}, {"workspaceRoot", json_string(workspace)}}),
           node_item("status", "qv:test/builtin/TextRecorder",
                     {{"path", json_string(dir.file("status"))}})},
          {connection_item("read", "data", "scalar", "data"),
           connection_item("scalar", "value", "window", "value"),
           connection_item("window", "window", "stats", "window"),
           connection_item("stats", "stats", "sink", "data"),
           connection_item("sink", "status_port", "status", "in")},
          3, readings({reading("1"), reading("2"), reading("3")}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  int parts = 0;
  // The sink writes below the workspace in a directory named after its pipelineId, here "demo".
  // The count takes in subdirectories, so it does not depend on how the files are arranged there.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace + "/demo"))
    parts += entry.path().extension() == ".parquet";
  EXPECT_EQ(parts, 2);  // iterations 2 and 3; the first filled the window
  // Kind 5 is a string. Only the beginning is compared, which leaves the wording of the status
  // open.
  EXPECT_TRUE(read_file(dir.file("status")).starts_with("kind=5 "))
      << read_file(dir.file("status"));
}

// Runs the shipped example itself, so a change to its step types, parameters or member name that
// breaks it fails here. Only the workspace is replaced, to keep the output inside the scratch
// directory.
TEST_F(StepsEngine, ExampleDemoPipelineRunsOnTheShippedCatalogAlone) {
  QV_SKIP_ON_WINDOWS("the stand-in reader program is a shell script");
  std::string document =
      read_file(std::string(QV_TEST_SOURCE_DIR) + "/../examples/opcua_demo.jsonld");
  // Must match the example's text exactly, spacing included, because it is searched for as plain
  // text.
  const std::string workspace_binding = R"("qv:parameterValue": "workspace")";
  const auto at = document.find(workspace_binding);
  // Stops before the replacement: std::string::replace throws when given npos as its position.
  ASSERT_NE(at, std::string::npos);
  const std::string workspace = dir.file("workspace");
  document.replace(at, workspace_binding.size(),
                   R"("qv:parameterValue": )" + json_string(workspace));
  // The example picks its value by the name "temperature", so the reading uses that key instead of
  // the "t" of the other tests.
  const std::string temperature = R"({"temperature":{"value":21.5,"statusCode":"Good"}})";
  // Only the standard catalog is loaded, so the example cannot lean on a test step. Four equal
  // readings serve the four iterations.
  ProgramRun result = run_document(document, {QV_STANDARD_CATALOG}, 4,
                                   readings({temperature, temperature, temperature, temperature}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  int parts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace + "/opcua-demo"))
    parts += entry.path().extension() == ".parquet";
  EXPECT_EQ(parts, 2);  // a window of three is full from the third iteration on
}

TEST_F(StepsEngine, NumbersAndWindowsAreStoredAsRowsThatDuckDbReadsBack) {
  QV_SKIP_WITHOUT_DUCKDB();
  const std::string workspace = dir.file("workspace");
  // The id serves as the pipelineId too, so the two sinks share a workspace but write to separate
  // directories that can be queried one by one.
  auto sink = [&](const std::string& id) {
    return node_item(id, kSink,
                     {{"pipelineId", json_string(id)}, {"workspaceRoot", json_string(workspace)}});
  };
  // The ramp's 1, 2, 3 take two ways to a store: each number as a row of its own, and each full
  // window as a row per element. No reader is involved, so the shell script is not needed.
  ProgramRun result =
      run({node_item("ramp", "qv:test/legacy/Ramp"),
           node_item("as_row", kToRow, {{"name", R"("temp")"}}),
           node_item("w", kWindow, {{"size", "2"}}),
           node_item("window_row", kToRow, {{"name", R"("w")"}}), sink("doubles"), sink("vectors")},
          {connection_item("ramp", "value", "as_row", "value"),
           connection_item("as_row", "data", "doubles", "data"),
           connection_item("ramp", "value", "w", "value"),
           connection_item("w", "window", "window_row", "value"),
           connection_item("window_row", "data", "vectors", "data")},
          3);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto rows = [&](const std::string& id) {
    // The pattern takes in all Parquet files below the sink's directory. Sorting by run time and
    // then by name fixes the order, which would otherwise be open.
    QueryResult query = duckdb_query("SELECT name, value, value_text FROM read_parquet(" +
                                     sql_text(workspace + "/" + id + "/**/*.parquet") +
                                     ") ORDER BY run_time, name");
    // EXPECT instead of ASSERT, because a failing ASSERT returns without a value and does not
    // compile in a lambda that returns rows.
    EXPECT_TRUE(query.ok) << query.error;
    return query.rows;
  };
  // Stored as numbers in "value", with "value_text" null; a number that arrived as text would
  // differ in both columns.
  EXPECT_EQ(rows("doubles"), nlohmann::json::parse(R"([
    {"name": "temp", "value": 1.0, "value_text": null},
    {"name": "temp", "value": 2.0, "value_text": null},
    {"name": "temp", "value": 3.0, "value_text": null}])"));
  // The window is full from the second iteration on: one row per element.
  EXPECT_EQ(rows("vectors"), nlohmann::json::parse(R"([
    {"name": "w[0]", "value": 1.0, "value_text": null},
    {"name": "w[1]", "value": 2.0, "value_text": null},
    {"name": "w[0]", "value": 2.0, "value_text": null},
    {"name": "w[1]", "value": 3.0, "value_text": null}])"));
}

// The catalog lets JSON into this port, so the refusal comes from the step while it runs. That is
// why the engine's line about the failed node follows it.
TEST_F(StepsEngine, NumberToRowRefusesWhatIsNoNumber) {
  ProgramRun result = run({node_item("src", "qv:test/builtin/TextSource", {{"text", R"("{}")"}}),
                           node_item("as_row", kToRow, {{"name", R"("t")"}})},
                          {connection_item("src", "data", "as_row", "value")});
  EXPECT_EQ(result.exit_code, 1);
  // The message states the kind and size actually received: the source's text {} is JSON of 2
  // bytes.
  EXPECT_EQ(result.err,
            "NumberToRowStep [name 't']: input 'value' expected a double, an integer, a boolean "
            "or a vector, got JSON (kind 6) of 2 bytes\n" +
                execution_failed("as_row"));
}

}  // namespace
}  // namespace qv::test
