// The engine's start-up stages as users meet them: real documents, catalogs
// and plugins, checked through exit code, standard output and standard error.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_steps_sig.h"
#include "support/pipeline_text.h"
#include "support/test_support.h"
#include "support/text_patterns.h"

namespace qv::test {
namespace {

const std::string kPluginCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/driver_steps.jsonld";
const std::string kBuiltinCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/driver/data/builtins.jsonld";
// The documents write the compact "qv:" form while the engine prints full IRIs, so the tests build
// expected IRIs from this prefix: kNs + "test/driver/SinkStep".
const std::string kNs = "https://w3id.org/qv/qv#";

// The two nodes use both accepted spellings of qv:nodeDefinition, an object with "@id" and a plain
// string. Their order matters too: the debug listing names src before sink.
const std::string kSourceAndSink = R"([
  {"@id": "src", "qv:nodeDefinition": {"@id": "qv:test/driver/SourceStep"}},
  {"@id": "sink", "qv:nodeDefinition": "qv:test/driver/SinkStep"}])";
// The source port is given by its plain key and the target port in the "qv:" form, so each
// successful run with this edge resolves both spellings.
const std::string kSourceToSink =
    R"([{"qv:sourceNode": "src", "qv:sourcePortKey": "out", "qv:targetNode": "sink", "qv:targetPortKey": "qv:in"}])";

// The loop leaves start just past the last line feed, so start equals the text size exactly when
// the text ends with one: "a\nb\n" gives two lines and start 4. A tail without a line feed is left
// out of the result and fails the expectation. Empty text gives no lines and passes, which the
// cases expecting no progress lines need.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
  return lines;
}

class EngineStages : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string plugins = dir.file("plugins");
  void SetUp() override { copy_test_plugin("driver_steps", plugins); }
};

// Pins the whole debug output of a good run: five stage lines, one binding line for each node in
// document order, then the line of the single iteration. Changing the wording, order or number of
// these lines breaks this test first.
TEST_F(EngineStages, DebugRunReportsEveryStageAndListsBindings) {
  std::string pipeline = dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  ProgramRun run = run_engine(
      {"--pipeline", pipeline, "--steps", kPluginCatalog, "--plugins", plugins, "--debug"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto lines = lines_of(run.out);
  // An assertion that ends the test here, because the checks below index up to lines[7].
  ASSERT_EQ(lines.size(), 8u) << run.out;
  EXPECT_EQ(lines[0], "[OK] Parse pipeline spec - " + pipeline);
  // The three steps are those the catalog declares, not those in use: the pipeline has only two
  // nodes.
  EXPECT_EQ(lines[1], "[OK] Load steps catalog - files=1, steps=3");
  EXPECT_EQ(lines[2], "[OK] Load plugins - dirs=1, libs=1, steps=3");
  // One edge between two nodes puts the sink one level after the source, hence levels=2.
  EXPECT_EQ(lines[3], "[OK] Build + validate execution plan - nodes=2, edges=1, levels=2");
  EXPECT_EQ(lines[4], "[OK] Resolve step vtables");
  // Joined as the plugin scan joins it, and taken literally in the patterns.
  const std::string library =
      pattern_literal((std::filesystem::path(plugins) / ("driver_steps" QV_LIB)).string());
  // The bars are escaped because a bare one means alternation in a pattern. The groups are the
  // call address, the validate address and the signature, in that order. Addresses differ from run
  // to run, so only their form of sixteen upper-case hex digits is fixed.
  const auto source =
      match_whole(lines[5], "  - src :: " + kNs + "test/driver/SourceStep \\| plugin=" + library +
                                " \\| call=([0-9A-F]{16}) \\| "
                                "validate=([0-9A-F]{16}) \\| sig=(.*)");
  ASSERT_TRUE(source) << lines[5];
  EXPECT_NE((*source)[1], "0000000000000000");
  EXPECT_NE((*source)[2], "0000000000000000");
  EXPECT_EQ((*source)[3], qv_generated::kSourceStepSigHash);
  // This step has no validate function, which the listing shows as sixteen zeros rather than
  // leaving the field out. With both addresses ungrouped, the signature is group 1 here, not 3.
  const auto sink =
      match_whole(lines[6], "  - sink :: " + kNs + "test/driver/SinkStep \\| plugin=" + library +
                                " \\| call=[0-9A-F]{16} \\| "
                                "validate=0000000000000000 \\| sig=(.*)");
  ASSERT_TRUE(sink) << lines[6];
  EXPECT_EQ((*sink)[1], qv_generated::kSinkStepSigHash);
  // The thread count is left out of the comparison; only the text up to it is fixed.
  EXPECT_TRUE(lines[7].starts_with("[OK] Execute plan iteration 1/1 (engine_threads=")) << lines[7];
}

// The same arguments as the debug run but without --debug: the "[OK]" lines and the listing must
// disappear, leaving both streams empty.
TEST_F(EngineStages, SuccessfulStartWithoutDebugIsSilent) {
  std::string pipeline = dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  ProgramRun run =
      run_engine({"--pipeline", pipeline, "--steps", kPluginCatalog, "--plugins", plugins});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Both nodes resolve to steps built into the engine, so the listing shows builtin= and a null
// vtable in place of a library and addresses. The store node is written first although it receives
// the data, which shows that the listing follows the document and not the flow of data.
TEST_F(EngineStages, BuiltinOnlyPipelineWithoutPluginDirectories) {
  std::string pipeline = dir.write(
      "p.jsonld",
      pipeline_document(
          R"([
    {"@id": "store", "qv:nodeDefinition": "qv:basic-sinks/TessaryParquetSinkStep",
     "qv:hasParameter": [{"qv:parameterName": "pipelineId", "qv:parameterValue": "demo"}]},
    {"@id": "read", "qv:nodeDefinition": "qv:basic-io/OpcuaReaderStep"}])",
          R"([{"qv:sourceNode": "read", "qv:sourcePortKey": "data", "qv:targetNode": "store", "qv:targetPortKey": "data"}])"));
  // A duration without an interval stops the run right after the listing.
  ProgramRun run = run_engine(
      {"--pipeline", pipeline, "--steps", kBuiltinCatalog, "--debug", "--duration", "1"});
  ASSERT_EQ(run.exit_code, 2) << run.err;
  EXPECT_EQ(run.err, "Duration requires --interval > 0.\n");
  // The whole output is compared. The plugin line is expected twice, before and after the catalog
  // line, with zero counts both times.
  EXPECT_EQ(run.out, "[OK] Parse pipeline spec - " + pipeline +
                         "\n"
                         "[OK] Load plugins - dirs=0, libs=0, steps=0\n"
                         "[OK] Load steps catalog - files=1, steps=2\n"
                         "[OK] Load plugins - dirs=0, libs=0, steps=0\n"
                         "[OK] Build + validate execution plan - nodes=2, edges=1, levels=2\n"
                         "[OK] Resolve step vtables\n"
                         "  - store :: " +
                         kNs +
                         "basic-sinks/TessaryParquetSinkStep | builtin=tessary_sink | vtable=null\n"
                         "  - read :: " +
                         kNs + "basic-io/OpcuaReaderStep | builtin=opcua_reader | vtable=null\n");
}

// Both headers of the document name paths that would fail if they were used, and both options are
// given. The counts files=1 and dirs=1 then show that the options' paths stand alone instead of
// being added to the document's.
TEST_F(EngineStages, CommandLineCatalogsReplaceTheDocumentsAsAWhole) {
  // The document's catalog does not exist: it must not be read at all.
  std::string pipeline =
      dir.write("p.jsonld",
                pipeline_document(
                    kSourceAndSink, "[]",
                    {R"("qv:hasStepsHeader": {"qv:stepsPath": ["missing.jsonld", "other.jsonld"]})",
                     R"("qv:hasPluginsHeader": {"qv:pluginPath": "no-such-dir"})"}));
  ProgramRun run = run_engine(
      {"--pipeline", pipeline, "--steps", kPluginCatalog, "--plugins", plugins, "--debug"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("[OK] Load steps catalog - files=1, steps=3\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[OK] Load plugins - dirs=1, libs=1, steps=3\n"), std::string::npos)
      << run.out;
}

// No --steps or --plugins is passed, so the run can succeed only through the headers. The pipeline
// sits in pipes/, and "cat/steps.jsonld" and "plugs" exist only below that directory; resolving
// them against the working directory would find nothing.
TEST_F(EngineStages, DocumentHeadersAreUsedRelativeToThePipeline) {
  // A second copy beside the one from SetUp, so that the path in the listing tells which of the
  // two was loaded.
  copy_test_plugin("driver_steps", dir.path() / "pipes" / "plugs");
  write_file(dir.path() / "pipes" / "cat" / "steps.jsonld", read_file(kPluginCatalog));
  std::string pipeline =
      dir.write("pipes/p.jsonld",
                pipeline_document(kSourceAndSink, kSourceToSink,
                                  {steps_header("cat/steps.jsonld"),
                                   R"("qv:hasPluginsHeader": [{"qv:pluginPath": ["plugs"]}])"}));
  ProgramRun run = run_engine({"--pipeline", pipeline, "--debug"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Both sides go through native_separators because the expected path is put together with forward
  // slashes, while the engine prints the path as it joined it.
  EXPECT_NE(native_separators(run.out).find(
                native_separators("plugin=" + dir.file("pipes") + "/plugs/driver_steps" QV_LIB)),
            std::string::npos)
      << run.out;
}

// The exit code is 2, as for a wrong use of the options, and not the 1 of a failed stage. The
// parse line still comes first: the pipeline has to be read before it is known that it names no
// catalog either.
TEST_F(EngineStages, NoCatalogAnywhereIsAnInvocationError) {
  std::string pipeline = dir.write("p.jsonld", pipeline_document(kSourceAndSink));
  ProgramRun run = run_engine({"--pipeline", pipeline, "--plugins", plugins, "--debug"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err,
            "No steps catalogs provided. Pass --steps or add qv:hasStepsHeader to the pipeline.\n");
  EXPECT_EQ(run.out, "[OK] Parse pipeline spec - " + pipeline + "\n");
}

struct StageFailure {
  const char* name;
  std::string pipeline_text;            // written as p.jsonld unless empty
  std::vector<std::string> extra_args;  // after --pipeline
  std::string message;                  // on standard error, without its line feed
  std::size_t progress_lines;           // "[OK]" lines before the failure
  std::size_t reason_lines = 0;         // the system's reason after it (a refused file)
};

TEST_F(EngineStages, FailedStagesEndWithTheirMessage) {
  const std::string good = pipeline_document(kSourceAndSink, kSourceToSink);
  const std::string missing_dir = dir.file("nowhere");
  const std::vector<StageFailure> cases = {
      {"pipeline file",
       "",
       {"--steps", kPluginCatalog},
       "Failed to open pipeline file: " + dir.file("p.jsonld"),
       0,
       1},
      {"pipeline json",
       "{\"qv:hasNode\": [",
       {"--steps", kPluginCatalog},
       "Failed to parse pipeline JSON: ",
       0},
      {"catalog",
       good,
       {"--steps", dir.file("none.jsonld"), "--plugins", plugins},
       "Failed to open RDF document: " + dir.file("none.jsonld"),
       1,
       1},
      {"plugins",
       good,
       {"--steps", kPluginCatalog, "--plugins", missing_dir},
       "Plugin directory not found: " + missing_dir,
       2},
      {"plan",
       pipeline_document(R"([{"@id": "x", "qv:nodeDefinition": "qv:test/driver/Nothing"}])"),
       {"--steps", kPluginCatalog, "--plugins", plugins},
       "Step not found in catalog: " + kNs + "test/driver/Nothing",
       3},
      {"connection",
       pipeline_document(
           R"([{"@id": "a", "qv:nodeDefinition": "qv:test/driver/SourceStep"},
                                 {"@id": "b", "qv:nodeDefinition": "qv:test/driver/SourceStep"}])",
           R"([{"qv:sourceNode": "a", "qv:sourcePortKey": "out", "qv:targetNode": "b", "qv:targetPortKey": "in"}])"),
       {"--steps", kPluginCatalog, "--plugins", plugins},
       "Unknown input port key 'in' on node 'b'",
       3},
  };
  for (const StageFailure& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pipeline = dir.file("p.jsonld");
    std::filesystem::remove(pipeline);
    if (!c.pipeline_text.empty()) write_file(pipeline, c.pipeline_text);
    std::vector<std::string> args{"--pipeline", pipeline, "--debug"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ProgramRun run = run_engine(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.substr(0, c.message.size()), c.message) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1 + c.reason_lines) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), c.progress_lines) << run.out;
  }
}

// The message keeps its own three lines; only the IRI and the paths it
// echoes are escaped. A third provider is reported against the first.
TEST_F(EngineStages, DuplicateStepsAreReportedOnThreeLines) {
  struct Case {
    const char* name;
    std::string directory;
    std::vector<std::string> files;      // copies of the driver_steps plugin
    // Reported in pairs, each further provider after the first one. With three libraries, b
    // clashes with a and c clashes with a, which gives a, b, a, c. The files are copied as c, a,
    // b, so the report must not depend on the order in which they were made.
    std::vector<std::string> libraries;  // file names in the order reported
    // Differs from directory only in the line feed case: the directory on disk holds a real line
    // feed, the message a backslash and an n.
    std::string shown_directory;         // the directory as the message shows it
  };
  const std::vector<Case> cases = {
      {"two providers", "two", {"a" QV_LIB, "b" QV_LIB}, {"a" QV_LIB, "b" QV_LIB}, "two"},
      {"three providers",
       "three",
       {"c" QV_LIB, "a" QV_LIB, "b" QV_LIB},
       {"a" QV_LIB, "b" QV_LIB, "a" QV_LIB, "c" QV_LIB},
       "three"},
      {"a line feed in the directory",
       "new\nline",
       {"a" QV_LIB, "b" QV_LIB},
       {"a" QV_LIB, "b" QV_LIB},
       "new\\nline"},
  };
  std::string pipeline = dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(_WIN32)
    if (c.directory.find('\n') != std::string::npos) continue;  // no such file names there
#endif
    // Copies of one plugin under different file names offer the same steps, which is what makes
    // them duplicates.
    for (const std::string& file : c.files)
      copy_test_plugin("driver_steps", dir.path() / c.directory, file);
    std::string libraries;
    for (const std::string& file : c.libraries)
      libraries += (libraries.empty() ? "" : ", ") +
                   native_separators(dir.file(c.shown_directory + "/" + file));
    ProgramRun run = run_engine(
        {"--pipeline", pipeline, "--steps", kPluginCatalog, "--plugins", dir.file(c.directory)});
    EXPECT_EQ(run.exit_code, 1);
    // Each copy brings several steps, yet the message names only this one IRI and the run ends
    // there.
    EXPECT_EQ(run.err, "Duplicate step implementation detected:\n  step IRI: " +
                           std::string(qv_generated::kPassStepIri) + "\n  libraries: " + libraries +
                           "\n");
    EXPECT_EQ(run.out, "");
  }
}

// A plugin file cut short (a copy still in progress, a full disk) is refused
// before it is mapped: mapped, its missing pages end the engine with a signal,
// and cut near its end it even loads without its section table.
TEST_F(EngineStages, PluginFileCutShortIsRefused) {
  const std::string pipeline =
      dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  const std::filesystem::path whole = std::filesystem::path(plugins) / ("driver_steps" QV_LIB);
  const auto size = std::filesystem::file_size(whole);
  struct CutCase {
    int percent;
    std::vector<std::string> extra;
  };
  const CutCase cases[] = {{10, {}}, {10, {"--dry-run"}}, {50, {}},
                           {90, {}}, {90, {"--dry-run"}}, {99, {}}};
  int index = 0;
  for (const CutCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + "%" + (c.extra.empty() ? "" : " " + c.extra[0]));
    const std::string cut_dir = dir.file("cut" + std::to_string(index++));
    std::filesystem::create_directories(cut_dir);
    const std::filesystem::path cut = std::filesystem::path(cut_dir) / ("driver_steps" QV_LIB);
    std::filesystem::copy_file(whole, cut);
    std::filesystem::resize_file(cut, size * c.percent / 100);
    std::vector<std::string> args = {"--pipeline",   pipeline,    "--steps",
                                     kPluginCatalog, "--plugins", cut_dir};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProgramRun run = run_engine(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Failed to load plugin: " + cut.string() + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// With --debug, a plugin the system refuses adds the system's reason on a
// line of its own after the message; without it the message stays alone.
TEST_F(EngineStages, DebugAddsTheLoadersReason) {
  const std::string pipeline =
      dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  const std::string bad_dir = dir.file("bad");
  const std::string bad = dir.write("bad/broken" QV_LIB, "not a library");
  const std::string message = "Failed to load plugin: " + native_separators(bad);
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "--debug" : "without --debug");
    std::vector<std::string> args = {"--pipeline",   pipeline,    "--steps",
                                     kPluginCatalog, "--plugins", bad_dir};
    if (debug) args.push_back("--debug");
    ProgramRun run = run_engine(args);
    EXPECT_EQ(run.exit_code, 1);
    if (!debug) {
      EXPECT_EQ(run.err, message + "\n");
      continue;
    }
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], message);
    EXPECT_FALSE(lines[1].empty());
  }
}

// The system's reason under "--debug": a start-up stage that fails because
// the system refused a file writes its message exactly as without "--debug",
// then the system's own text on one more line.
//
// What a case leaves broken on disk: the missing file, a directory in its
// place, a file nobody may read, or a missing directory on the way.
enum class Broken { kMissing, kDirectory, kUnreadable, kMissingDirectory };

struct RefusedFile {
  std::string name;
  Broken broken;
  // The option whose file is broken; "" for a context file the document names.
  std::string option;
  // The message before the path, and after it.
  std::string before;
  std::string after;
  std::string reason;  // strerror's text on Linux
  std::string stage;   // the progress title the failure must keep from standard output
};

class SystemReason : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string plugins = dir.file("plugins");
  void SetUp() override { copy_test_plugin("driver_steps", plugins); }

  // The broken path, made so; empty when this user can read a file whatever
  // its mode bits (root), so that the case means nothing here.
  std::string make_broken(Broken broken, const std::string& name) {
    switch (broken) {
      case Broken::kMissing:
        return dir.file(name);
      case Broken::kDirectory:
        std::filesystem::create_directories(dir.path() / name);
        return dir.file(name);
      case Broken::kUnreadable: {
        const std::string path = dir.write(name, "{}");
        std::filesystem::permissions(path, std::filesystem::perms::none);
        if (std::ifstream(path)) return {};
        return path;
      }
      case Broken::kMissingDirectory:
        return dir.file("no-such-dir/" + name);
    }
    return {};
  }
};

TEST_F(SystemReason, RefusedFilesAddTheSystemsReasonOnlyUnderDebug) {
  const std::vector<RefusedFile> cases = {
      {"pipeline missing", Broken::kMissing, "--pipeline", "Failed to open pipeline file: ", "",
       "No such file or directory", "Parse pipeline spec"},
      {"pipeline is a directory", Broken::kDirectory, "--pipeline",
       "Failed to open pipeline file: ", "", "Is a directory", "Parse pipeline spec"},
      {"pipeline unreadable", Broken::kUnreadable, "--pipeline",
       "Failed to open pipeline file: ", "", "Permission denied", "Parse pipeline spec"},
      {"pipeline in a missing directory", Broken::kMissingDirectory, "--pipeline",
       "Failed to open pipeline file: ", "", "No such file or directory", "Parse pipeline spec"},
      {"context file missing", Broken::kMissing, "", "Failed to open context file: ", "",
       "No such file or directory", "Parse pipeline spec"},
      {"catalog missing", Broken::kMissing, "--steps", "Failed to open RDF document: ", "",
       "No such file or directory", "Load steps catalog"},
      {"catalog is a directory", Broken::kDirectory, "--steps", "Failed to open RDF document: ", "",
       "Is a directory", "Load steps catalog"},
      {"catalog unreadable", Broken::kUnreadable, "--steps", "Failed to open RDF document: ", "",
       "Permission denied", "Load steps catalog"},
      {"graph in a missing directory", Broken::kMissingDirectory, "--graph",
       "Failed to write graph file '", "'", "No such file or directory", "Write plan graph"},
      {"graph is a directory", Broken::kDirectory, "--graph", "Failed to write graph file '", "'",
       "Is a directory", "Write plan graph"},
      {"statistics in a missing directory", Broken::kMissingDirectory, "--stats-json",
       "Failed to open statistics file '", "'", "No such file or directory",
       "Execute plan iteration"},
      {"statistics unwritable", Broken::kUnreadable, "--stats-json",
       "Failed to open statistics file '", "'", "Permission denied", "Execute plan iteration"},
      {"trace in a missing directory", Broken::kMissingDirectory, "--trace",
       "Failed to open trace file '", "'", "No such file or directory", "Execute plan iteration"},
  };
  for (const RefusedFile& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(_WIN32)
    if (c.broken == Broken::kUnreadable) continue;  // mode bits do not lock a file there
#endif
    const std::string name = "broken-" + std::to_string(&c - cases.data()) + ".json";
    const std::string broken = make_broken(c.broken, name);
    if (broken.empty()) continue;  // this user reads every file (root)

    std::string pipeline = dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
    std::string quoted = broken;
    std::vector<std::string> args = {"--steps", kPluginCatalog, "--plugins", plugins};
    if (c.option.empty()) {
      // Named relative to the document; the message joins it to the document's directory.
      pipeline = dir.write("p.jsonld", "{\"@context\": [" + json_string(name) + "]}");
      quoted = dir.path().string() + "/" + name;
    } else if (c.option == "--steps") {
      args[1] = broken;
    } else if (c.option != "--pipeline") {
      args.insert(args.end(), {c.option, broken});
    }
    args.insert(args.begin(), {"--pipeline", c.option == "--pipeline" ? broken : pipeline});
    const std::string message = c.before + quoted + c.after;

    const ProgramRun plain = run_engine(args);
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(text_lines(plain.err), message + "\n");

    args.push_back("--debug");
    const ProgramRun debug = run_engine(args);
    EXPECT_EQ(debug.exit_code, 1);
    EXPECT_EQ(debug.out.find("[OK] " + c.stage), std::string::npos) << debug.out;
    const std::string err = text_lines(debug.err);
#if defined(_WIN32)
    // The system's wording differs there: one more line, whatever it says.
    ASSERT_TRUE(err.starts_with(message + "\n")) << err;
    const std::string reason = err.substr(message.size() + 1);
    EXPECT_GT(reason.size(), 1u) << err;
    EXPECT_EQ(reason.find('\n'), reason.size() - 1) << err;
#else
    EXPECT_EQ(err, message + "\n" + c.reason + "\n");
#endif
    std::error_code ignored;
    std::filesystem::permissions(dir.path() / name, std::filesystem::perms::owner_all, ignored);
  }
}

// A failure that is no refusal keeps its one line under "--debug", also when
// an earlier stage met a refused file on its way to success: the registry's
// first candidate is missing, the shipped one loads, then the catalog is no
// JSON.
TEST_F(SystemReason, FailuresTheSystemDidNotCauseGetNoReason) {
  const std::string pipeline =
      dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  const std::string catalog = dir.write("catalog.jsonld", "{");
  const std::vector<std::string> args = {"--pipeline", pipeline,    "--steps",
                                         catalog,      "--plugins", plugins};
  const std::vector<platform::EnvChange> env = {
      {"QV_TYPE_REGISTRY_V0_PATH", dir.file("missing-registry.json")}};

  const ProgramRun plain = run_engine(args, env);
  EXPECT_EQ(plain.exit_code, 1);
  const std::string err = text_lines(plain.err);
  ASSERT_TRUE(err.starts_with("Failed to parse RDF document: ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

  std::vector<std::string> with_debug = args;
  with_debug.push_back("--debug");
  const ProgramRun debug = run_engine(with_debug, env);
  EXPECT_EQ(debug.exit_code, 1);
  EXPECT_EQ(text_lines(debug.err), err);
  EXPECT_EQ(text_lines(debug.out), "[OK] Parse pipeline spec - " + pipeline + "\n");
}

}  // namespace
}  // namespace qv::test
