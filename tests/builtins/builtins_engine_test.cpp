// The built-in steps through the built engine: real pipelines, catalogs, a
// feeding test plugin, stand-in reader programs and the real store library.
// Checked through exit code, standard error and the files the run leaves.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "qv/tessary_native.h"
#include "support/pipeline_text.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

// Given to the engine as a second --steps file beside the generated catalog. The feeding plugin's
// own directory is passed separately with --plugins.
const std::string kFeedCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/builtin_feed.jsonld";

// Which parts of the two built-in step descriptions the catalog declares.
struct CatalogShape {
  // A flag set to false only drops the reference from the step's list. The description of the
  // parameter or port itself stays in the graph, so the step simply no longer declares it.
  bool sink_pipeline_id = true;
  bool sink_data = true;
  bool sink_status = true;
  bool reader_endpoint = true;
  bool reader_nodes = true;
  bool reader_data = true;
};

std::string reference(const std::string& id) { return R"({"@id": ")" + id + R"("})"; }

// Builds the description of one step. Parameters and ports are given by their ids only; their own
// descriptions are separate items of the same graph, joined by "@id".
std::string step_item(const std::string& id, const std::vector<std::string>& params,
                      const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs) {
  auto refs = [](const std::vector<std::string>& ids) {
    std::vector<std::string> items;
    for (const std::string& i : ids) items.push_back(reference(i));
    return json_array(items);
  };
  return R"({"@id": ")" + id + R"(", "@type": "qv:ProcessingStep", "qv:hasParameter": )" +
         refs(params) + R"(, "qv:hasInput": )" + refs(inputs) + R"(, "qv:hasOutput": )" +
         refs(outputs) + "}";
}

std::string builtin_catalog(const CatalogShape& s) {
  const std::string sink = "qv:basic-sinks/TessaryParquetSinkStep";
  const std::string reader = "qv:basic-io/OpcuaReaderStep";
  // The label and the workspace root are listed whatever the shape says; only the id can be left
  // out of the sink's parameters.
  std::vector<std::string> sink_params{sink + "/pipelineLabel", sink + "/workspaceRoot"};
  if (s.sink_pipeline_id) sink_params.push_back(sink + "/pipelineId");
  std::vector<std::string> sink_inputs, sink_outputs, reader_params, reader_outputs;
  if (s.sink_data) sink_inputs.push_back(sink + "/data");
  if (s.sink_status) sink_outputs.push_back(sink + "/status");
  if (s.reader_endpoint) reader_params.push_back(reader + "/endpoint");
  if (s.reader_nodes) reader_params.push_back(reader + "/nodes");
  if (s.reader_data) reader_outputs.push_back(reader + "/data");
  // The parameter and port items are written for every shape. pipelineId is the one parameter here
  // without a default value, so a node that uses it has to bind it, while the reader runs on its
  // defaults.
  std::vector<std::string> graph{
      step_item(sink, sink_params, sink_inputs, sink_outputs),
      step_item(reader, reader_params, {}, reader_outputs),
      R"({"@id": ")" + sink +
          R"(/pipelineId", "qv:paramKey": "pipelineId", "qv:parameterType": {"@id": "xsd:string"}})",
      R"({"@id": ")" + sink +
          R"(/pipelineLabel", "qv:paramKey": "pipelineLabel", "qv:parameterType": {"@id": "xsd:string"}, "qv:defaultValue": ""})",
      R"({"@id": ")" + sink +
          R"(/workspaceRoot", "qv:paramKey": "workspaceRoot", "qv:parameterType": {"@id": "xsd:string"}, "qv:defaultValue": ""})",
      R"({"@id": ")" + sink + R"(/data", "qv:portKey": {"@id": "qv:data"}})",
      R"({"@id": ")" + sink +
          R"(/status", "qv:portKey": {"@id": "qv:status_port"}, "qv:portType": {"@id": "xsd:string"}})",
      R"({"@id": ")" + reader +
          R"(/endpoint", "qv:paramKey": "endpoint", "qv:parameterType": {"@id": "xsd:string"}, "qv:defaultValue": "opc.tcp://localhost:4840"})",
      R"({"@id": ")" + reader +
          R"(/nodes", "qv:paramKey": "nodes", "qv:parameterType": {"@id": "rdf:JSON"}, "qv:defaultValue": {"ns=2;s=Temp": "temperature"}})",
      R"({"@id": ")" + reader +
          R"(/data", "qv:portKey": {"@id": "qv:data"}, "qv:portType": {"@id": "rdf:JSON"}})",
  };
  // The prefixes are defined in the document itself, so "qv:", "xsd:" and "rdf:" names can be
  // expanded without loading another context.
  return R"({"@context": {"qv": "https://w3id.org/qv/qv#", "xsd": "http://www.w3.org/2001/XMLSchema#", "rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#"}, "@graph": )" +
         json_array(graph) + "}";
}

// The exact line, with its newline, that a failing built-in step is expected to write first;
// callers compare it byte for byte.
std::string failure_line(const std::string& id, const std::string& message) {
  return "qv_pipeline_engine built-in step failure [" + id + "]: " + message + "\n";
}

// Gives each test its own scratch directory, plugin copy and record file, since googletest builds
// a new fixture object per test. A test that loops over cases shares them between its runs, so
// what one run leaves is still there in the next.
class BuiltinsEngine : public ::testing::Test {
 protected:
  // Has to stay the first member: the initializers of `plugins` and `recorded` call it, and
  // members are initialized in the order of their declaration.
  ScratchDir dir;
  std::string plugins = dir.file("plugins");
  std::string recorded = dir.file("recorded.txt");

  void SetUp() override { copy_test_plugin("builtin_feed", plugins); }

  ProgramRun run_pipeline(const std::vector<std::string>& nodes,
                          const std::vector<std::string>& connections,
                          std::vector<platform::EnvChange> env = {},
                          const CatalogShape& shape = {}) {
    // The file names are fixed, so a second call in the same test replaces the catalog and
    // pipeline of the first. Only the shape and the nodes differ between the runs of a loop.
    std::string catalog = dir.write("builtins.jsonld", builtin_catalog(shape));
    std::string pipeline =
        dir.write("p.jsonld", pipeline_document(json_array(nodes), json_array(connections)));
    return run_engine(
        {"--pipeline", pipeline, "--steps", catalog, "--steps", kFeedCatalog, "--plugins", plugins},
        std::move(env));
  }

  // A stand-in reader program; every run appends a line to "runs".
  std::string script(const std::string& name, const std::string& body) {
    // The line is appended before the body runs, so attempts that exit with an error count too.
    // The log lies beside the script, found through $0, and not in the working directory of the
    // run.
    std::string path =
        dir.write(name, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\n" + body);
    // The file needs the execute permission to be started as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Counts the newlines in the log. No log means that no script was started, which gives 0 and not
  // an error.
  int runs() {
    std::filesystem::path file = dir.path() / "runs";
    if (!std::filesystem::exists(file)) return 0;
    std::string text = read_file(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // The id "rec" is fixed because the connection constants below name it.
  std::string recorder(const std::string& step = "qv:test/builtin/JsonRecorder") {
    return node_item("rec", step, {{"path", json_string(recorded)}});
  }
};

// Failure output: the built-in's own line, then the engine's node failure.
void expect_node_failure(const ProgramRun& run, const std::string& id, const std::string& message) {
  // The built-in's line must be the very start of standard error, so any output before it fails
  // the test. The engine's own line is searched for only from the end of that line on, which also
  // checks the order of the two.
  EXPECT_EQ(run.exit_code, 1);
  const std::string line = failure_line(id, message);
  EXPECT_EQ(run.err.substr(0, line.size()), line) << run.err;
  EXPECT_NE(run.err.find("Execution failed for node " + id + "\n", line.size()), std::string::npos)
      << run.err;
}

// The message may stand anywhere in the output, since other diagnostics can be printed beside it.
// That no built-in failure line appears shows the problem was reported by validation and not by a
// step that ran.
void expect_validation_error(const ProgramRun& run, const std::string& id,
                             const std::string& message) {
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Validation error on node " + id + ": " + message + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("built-in step failure"), std::string::npos) << run.err;
}

// Ties the ids "read" and "rec" together; a test that uses it must name its nodes so.
const std::string kReaderToRecorder = connection_item("read", "data", "rec", "in");

TEST_F(BuiltinsEngine, ReaderHandsTheProgramsJsonLineToDownstreamSteps) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  // The program prints a plain status line before the JSON. Only the JSON line may reach the
  // recorder, without its newline: the recorded size 20 is the length of {"temperature":21.5}.
  std::string program = script("reader.sh", "echo 'connected'\necho '{\"temperature\":21.5}'\n");
  ProgramRun run = run_pipeline({node_item("read", "qv:basic-io/OpcuaReaderStep"), recorder()},
                                {kReaderToRecorder}, {{"QV_OPCUA_SERVER_CMD", program}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(recorded), "kind=6 size=20\n{\"temperature\":21.5}");
  EXPECT_EQ(runs(), 1);
}

TEST_F(BuiltinsEngine, ReaderRetriesAFailingProgram) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  // The script logs itself before it counts, so n is the number of the current attempt. Attempts 1
  // and 2 fail and the third prints the JSON, which makes three runs. Standard error must still be
  // empty: the text of the failed attempts is not shown once a later one succeeds.
  std::string program = script("reader.sh",
                               "n=$(($(wc -l < \"$(dirname \"$0\")/runs\")))\n"
                               "if [ \"$n\" -le 2 ]; then echo 'not yet' >&2; exit 1; fi\n"
                               "echo '{\"attempt\":3}'\n");
  ProgramRun run = run_pipeline({node_item("read", "qv:basic-io/OpcuaReaderStep"), recorder()},
                                {kReaderToRecorder}, {{"QV_OPCUA_SERVER_CMD", program}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(read_file(recorded), "kind=6 size=13\n{\"attempt\":3}");
}

struct ReaderFailureCase {
  const char* name;
  const char* body;  // empty: the program does not exist
  const char* message;
  // Expected starts of the script, which tells failures that are retried from those that are not.
  int runs;
};

// A non-zero exit is tried five times, while a clean exit with unusable output is final after one.
// The message quotes the program's standard error, not its standard output, so "session refused"
// does not appear; without such text a general sentence takes its place. In the status line case
// the JSON is there but is not the last line, and the payload is refused.
const ReaderFailureCase kReaderFailureCases[] = {
    {"always failing", "echo 'session refused'\necho 'endpoint unreachable' >&2\nexit 2\n",
     "OPC UA owner surface failed: endpoint unreachable", 5},
    {"always failing silently", "exit 1\n",
     "OPC UA owner surface failed: qv-opcua-server read surface exited with a non-zero status", 5},
    {"cannot be started", "",
     "OPC UA owner surface failed: qv-opcua-server read surface exited with a non-zero status", 0},
    {"status line after the json", "echo '{\"a\":1}'\necho 'done'\n",
     "OPC UA owner surface returned an empty or non-JSON payload", 1},
    {"success without output", "exit 0\n",
     "OPC UA owner surface returned an empty or non-JSON payload", 1},
};

TEST_F(BuiltinsEngine, ReaderFailuresFailTheNode) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  for (const ReaderFailureCase& c : kReaderFailureCases) {
    SCOPED_TRACE(c.name);
    // Clears the log of the case before, or the counts would add up: the second case would see 10
    // runs instead of 5.
    std::filesystem::remove(dir.path() / "runs");
    std::string program =
        std::string(c.body).empty() ? dir.file("no-such-program") : script("reader.sh", c.body);
    ProgramRun run = run_pipeline({node_item("read", "qv:basic-io/OpcuaReaderStep"), recorder()},
                                  {kReaderToRecorder}, {{"QV_OPCUA_SERVER_CMD", program}});
    expect_node_failure(run, "read", c.message);
    EXPECT_EQ(runs(), c.runs);
    // The downstream recorder must not have run; since no case may create the file, it needs no
    // clean-up between them.
    EXPECT_FALSE(std::filesystem::exists(recorded));
  }
}

TEST_F(BuiltinsEngine, ReaderPassesItsArgumentsUnchanged) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  // The space in the program's own name shows that the command is not split into words. Each
  // argument is printed on its own line between angle brackets, so one that was split, joined or
  // lost its quotes shows up in the comparison.
  std::string program = script("my reader.sh",
                               "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > "
                               "\"$(dirname \"$0\")/args\"\necho '{}'\n");
  // A raw string, so both backslashes of each pair are part of the value. json_string escapes the
  // value for the pipeline document, and the program has to receive the text as it stands here.
  const std::string endpoint = R"(opc.tcp://"quoted" host\\ with spaces\\)";
  // The timeout is deliberately not a number: the expected arguments hold the variable's text
  // unchanged, with its final backslash. No recorder is connected, as only the arguments matter
  // here.
  ProgramRun run = run_pipeline(
      {node_item("read", "qv:basic-io/OpcuaReaderStep",
                 {{"endpoint", json_string(endpoint)},
                  {"nodes", R"({"ns=2;s=A\\": "a \"b\"", "x": "y"})"}})},
      {}, {{"QV_OPCUA_SERVER_CMD", program}, {"QV_OPCUA_READER_TIMEOUT_SECONDS", "2.5 seconds\\"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The nodes text is the parameter's compact JSON text.
  EXPECT_EQ(read_file(dir.path() / "args"),
            "<read>\n<--compact>\n<--endpoint>\n<" + endpoint +
                ">\n<--nodes>\n<{\"ns=2;s=A\\\\\":\"a \\\"b\\\"\",\"x\":\"y\"}>\n<--timeout>\n<2.5 "
                "seconds\\>\n");
}

TEST_F(BuiltinsEngine, EmptyCommandVariableStartsTheProgramBesideTheEngine) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  // A private copy of the engine with a stand-in qv-opcua-server beside it.
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  // The engine is started from this directory, so the type registry and the store library are
  // copied along with it.
  for (const char* file : {"qv_pipeline_v2", "type_registry.v0.json", "libqv_tessary_native.so"})
    std::filesystem::copy_file(std::filesystem::path(QV_BIN_DIR) / file, bin / file);
  script("bin/qv-opcua-server", "echo '{\"beside\":true}'\n");
  std::string catalog = dir.write("builtins.jsonld", builtin_catalog({}));
  std::string pipeline = dir.write(
      "p.jsonld",
      pipeline_document(json_array({node_item("read", "qv:basic-io/OpcuaReaderStep"), recorder()}),
                        json_array({kReaderToRecorder})));
  // Starts the copy by its full path with the command variable set to empty text. The recorded
  // output can only come from the script in `bin`, so the program was looked up beside the running
  // engine and not in the build directory.
  ProgramRun run = run_program(
      (bin / "qv_pipeline_v2").string(),
      {"--pipeline", pipeline, "--steps", catalog, "--steps", kFeedCatalog, "--plugins", plugins},
      {{"QV_ALLOW_DIRECT_ENGINE", "1"},
       {"QV_TYPE_REGISTRY_V0_PATH", std::nullopt},
       {"QV_OPCUA_SERVER_CMD", ""}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(recorded), "kind=6 size=15\n{\"beside\":true}");
}

struct ValidationCase {
  const char* name;
  CatalogShape shape;
  const char* node_id;
  // Parameters bound on the node; one not listed here falls back to the catalog's default where it
  // has one.
  ParameterBindings params;
  const char* step;
  const char* message;
};

// A designated initializer such as {.reader_nodes = false} leaves the other flags true, so each
// such case removes exactly one declaration. In the case with both values empty, the endpoint's
// message is the one looked for. The last case shows that an object with members is still refused
// when a member's value is a number.
const ValidationCase kValidationCases[] = {
    {"sink without pipelineId in its catalog",
     {.sink_pipeline_id = false},
     "store",
     {},
     "qv:basic-sinks/TessaryParquetSinkStep",
     "Missing pipelineId parameter for built-in tessary sink"},
    {"sink with empty pipelineId",
     {},
     "store",
     {{"pipelineId", "\"\""}},
     "qv:basic-sinks/TessaryParquetSinkStep",
     "pipelineId must be a non-empty string for built-in tessary sink"},
    {"reader without endpoint in its catalog",
     {.reader_endpoint = false},
     "read",
     {},
     "qv:basic-io/OpcuaReaderStep",
     "Missing endpoint parameter for built-in OPC UA reader"},
    {"reader without nodes in its catalog",
     {.reader_nodes = false},
     "read",
     {},
     "qv:basic-io/OpcuaReaderStep",
     "Missing nodes parameter for built-in OPC UA reader"},
    {"reader with empty endpoint and empty nodes",
     {},
     "read",
     {{"endpoint", "\"\""}, {"nodes", "{}"}},
     "qv:basic-io/OpcuaReaderStep",
     "endpoint must be a non-empty string for built-in OPC UA reader"},
    {"reader with a number member in nodes",
     {},
     "read",
     {{"nodes", R"({"a": 1})"}},
     "qv:basic-io/OpcuaReaderStep",
     "nodes must be a non-empty JSON object for built-in OPC UA reader"},
};

TEST_F(BuiltinsEngine, ValidationDiagnosticsStopTheIteration) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  std::string program = script("reader.sh", "echo '{}'\n");
  for (const ValidationCase& c : kValidationCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_pipeline({node_item(c.node_id, c.step, c.params)}, {},
                                  {{"QV_OPCUA_SERVER_CMD", program}}, c.shape);
    expect_validation_error(run, c.node_id, c.message);
  }
  // The log is not cleared between the cases, so this one check after the loop covers all of them:
  // no case may have started the program.
  EXPECT_EQ(runs(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "workspace"));
}

TEST_F(BuiltinsEngine, ReaderWithoutDataOutputFailsAtRunTime) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  std::string program = script("reader.sh", "echo '{}'\n");
  ProgramRun run = run_pipeline({node_item("read", "qv:basic-io/OpcuaReaderStep")}, {},
                                {{"QV_OPCUA_SERVER_CMD", program}}, {.reader_data = false});
  // The undeclared output port is not a validation error; it comes up when the node executes. The
  // count of 0 below shows that the step checks its ports before it starts the program.
  expect_node_failure(
      run, "read",
      "missing required built-in OPC UA reader parameter or port mapping (endpoint/nodes/data)");
  EXPECT_EQ(runs(), 0);
}

// A source emitting the text as JSON into the sink, whose status goes to a recorder.
std::vector<std::string> sink_pipeline(const std::string& text, const std::string& pipeline_id,
                                       const std::string& workspace, const std::string& rec) {
  // The ids "src" and "store" are the ones kSinkConnections names, and `rec` must be a node called
  // "rec". The text goes through json_string, so it may be anything, including empty or invalid
  // JSON.
  return {node_item("src", "qv:test/builtin/TextSource", {{"text", json_string(text)}}),
          node_item("store", "qv:basic-sinks/TessaryParquetSinkStep",
                    {{"pipelineId", json_string(pipeline_id)},
                     {"pipelineLabel", "\"Line 1\""},
                     {"workspaceRoot", json_string(workspace)}}),
          rec};
}

// The sink's output is connected by its port key "status_port", which differs from the "/status"
// that ends the port's id in the catalog.
const std::vector<std::string> kSinkConnections = {
    connection_item("src", "data", "store", "data"),
    connection_item("store", "status_port", "rec", "in")};

// A root that does not exist gives an empty list, where the directory iterator would throw. The
// order of the files is unspecified, so callers use the count or a single file.
std::vector<std::filesystem::path> parquet_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().extension() == ".parquet") files.push_back(entry.path());
  return files;
}

TEST_F(BuiltinsEngine, SinkWritesParquetAndSendsTheStatusDownstream) {
  const std::string workspace = dir.file("ws");
  ProgramRun run = run_pipeline(sink_pipeline(R"([{"t":1.5},{"t":2.5},{"t":3.5}])", "demo",
                                              workspace, recorder("qv:test/builtin/TextRecorder")),
                                kSinkConnections);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The file's name is not known beforehand, so it is read from the disk and the expected status
  // is built from it. The run has to leave exactly one file for the three rows.
  auto files = parquet_files(dir.path() / "ws" / "demo");
  ASSERT_EQ(files.size(), 1u);
  const std::string status = "wrote 3 rows to '" + files[0].string() + "'";
  EXPECT_EQ(read_file(recorded), "kind=5 size=" + std::to_string(status.size()) + "\n" + status);
}

TEST_F(BuiltinsEngine, SinkIterationsEachWriteAFile) {
  const std::string workspace = dir.file("ws");
  std::string catalog = dir.write("builtins.jsonld", builtin_catalog({}));
  std::string pipeline = dir.write(
      "p.jsonld",
      pipeline_document(json_array(sink_pipeline(R"({"t":1})", "demo", workspace,
                                                 recorder("qv:test/builtin/TextRecorder"))),
                        json_array(kSinkConnections)));
  // Calls run_engine directly because run_pipeline takes no extra arguments. Three iterations have
  // to leave three files, so one write neither replaces nor extends the file of another.
  ProgramRun run = run_engine({"--pipeline", pipeline, "--steps", catalog, "--steps", kFeedCatalog,
                               "--plugins", plugins, "--iterations", "3"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(parquet_files(dir.path() / "ws" / "demo").size(), 3u);
}

// The library's own error text for a request, for comparing failure lines.
std::string library_error(const std::string& workspace, const std::string& pipeline_id,
                          const std::string& data) {
  // The request only points into the strings, so they have to outlive the call; here they are the
  // caller's arguments.
  TessaryWriteRequest request{workspace.c_str(), pipeline_id.c_str(), "Line 1",
                              TESSARY_LAYOUT_VERSION, 0};
  auto result = std::make_unique<TessaryWriteResult>();
  // The call itself returns 0 even when the data is refused. The refusal is found in the result's
  // error text, which is copied into the returned string before the result is freed.
  EXPECT_EQ(qv_tessary_write_demo_measurements_run(&request, data.c_str(), result.get()), 0);
  return result->error;
}

struct SinkFailureCase {
  const char* name;
  const char* text;
  const char* pipeline_id;
};

const SinkFailureCase kSinkFailureCases[] = {
    {"input that is not JSON", "not json", "demo"},
};

TEST_F(BuiltinsEngine, SinkRefusedByTheLibraryFailsWithItsError) {
  const std::string workspace = dir.file("ws");
  for (const SinkFailureCase& c : kSinkFailureCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_pipeline(
        sink_pipeline(c.text, c.pipeline_id, workspace, recorder("qv:test/builtin/TextRecorder")),
        kSinkConnections);
    // Asks the library in this process with the same workspace, id and data, so the test does not
    // repeat the library's wording. The text must not be empty, or the comparison would say
    // nothing about the reason.
    const std::string error = library_error(workspace, c.pipeline_id, c.text);
    ASSERT_FALSE(error.empty());
    expect_node_failure(run, "store", "tessary sink write failed: " + error);
  }
  // Searches the whole scratch directory and not just the workspace, so a file written to a wrong
  // place would be found too.
  EXPECT_TRUE(parquet_files(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(recorded));
}

// A step may emit data nested as deep as it likes: the sink fails the node
// with the store's message naming the bound, and the engine does not crash.
TEST_F(BuiltinsEngine, SinkDataNestedAMillionLevelsFailsWithAMessage) {
  const std::string workspace = dir.file("ws");
  constexpr std::size_t kLevels = 1'000'000;
  // Two texts of the same depth, one nested through objects and one through arrays. With three
  // levels they would be {"a":{"a":{"a":1}}} and {"m":[[1]]}: the outer object counts as a level,
  // hence kLevels - 1 brackets.
  std::string objects, arrays = R"({"m":)";
  for (std::size_t i = 0; i < kLevels; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kLevels, '}');
  arrays += std::string(kLevels - 1, '[') + "1" + std::string(kLevels - 1, ']') + "}";
  // Loops over pointers to avoid copying the texts, of which the first is about six million bytes
  // long.
  for (const std::string* text : {&objects, &arrays}) {
    ProgramRun run = run_pipeline(
        sink_pipeline(*text, "demo", workspace, recorder("qv:test/builtin/TextRecorder")),
        kSinkConnections);
    expect_node_failure(run, "store",
                        "tessary sink write failed: data is nested deeper than 512 levels");
  }
  EXPECT_TRUE(parquet_files(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(recorded));
}

// An id the store would refuse is found before any node runs, however late
// the first write would come.
TEST_F(BuiltinsEngine, SinkPipelineIdTheStoreRefusesFailsValidation) {
  // The last case holds a single backslash, which counts as a separator on every platform the test
  // runs on. ".." contains no separator and is refused for another reason.
  const struct {
    const char* id;
    const char* reason;
  } cases[] = {
      {"..", "pipeline id '..' is not a directory name"},
      {"../x", "pipeline id '../x' contains a path separator"},
      {"a/b", "pipeline id 'a/b' contains a path separator"},
      {"a\\b", "pipeline id 'a\\b' contains a path separator"},
  };
  const std::string workspace = dir.file("ws");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ProgramRun run = run_pipeline(
        sink_pipeline(R"({"t":1})", c.id, workspace, recorder("qv:test/builtin/TextRecorder")),
        kSinkConnections);
    expect_validation_error(
        run, "store",
        std::string("pipelineId is refused by the tessary store for built-in tessary sink: ") +
            c.reason);
  }
  // Neither the workspace nor the record may exist after all cases: validation stopped each run
  // before the sink or the recorder did anything.
  EXPECT_FALSE(std::filesystem::exists(workspace));
  EXPECT_FALSE(std::filesystem::exists(recorded));
}

TEST_F(BuiltinsEngine, SinkWithEmptyInputFailsBeforeTheLibrary) {
  // The id is valid, so validation passes; the empty text only becomes known when the source node
  // has run.
  ProgramRun run = run_pipeline(
      sink_pipeline("", "demo", dir.file("ws"), recorder("qv:test/builtin/TextRecorder")),
      kSinkConnections);
  expect_node_failure(run, "store", "pipelineId or data input is empty at execution time");
  // The library creates the workspace whenever it is called.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ws"));
}

TEST_F(BuiltinsEngine, SinkWithoutItsPortsFailsAtRunTime) {
  // Each shape takes away one port, and both must give the same message, which names everything
  // the sink requires.
  const CatalogShape shapes[] = {{.sink_data = false}, {.sink_status = false}};
  for (const CatalogShape& shape : shapes) {
    SCOPED_TRACE(shape.sink_data ? "no status_port" : "no data input");
    std::vector<std::string> nodes{
        node_item("src", "qv:test/builtin/TextSource", {{"text", "\"{}\""}}),
        node_item("store", "qv:basic-sinks/TessaryParquetSinkStep", {{"pipelineId", "\"demo\""}})};
    std::vector<std::string> connections;
    // The data connection is made only when the catalog declares that port. In the status case the
    // input is therefore wired properly, and the undeclared output is the only thing the sink
    // lacks.
    if (shape.sink_data) connections.push_back(connection_item("src", "data", "store", "data"));
    ProgramRun run = run_pipeline(nodes, connections, {}, shape);
    expect_node_failure(
        run, "store",
        "missing required built-in sink parameter or port mapping (pipelineId/data/status)");
  }
}

}  // namespace
}  // namespace qv::test
