// The system's reason under "--debug": a start-up stage that fails because
// the system refused a file writes its message exactly as without "--debug",
// then the system's own text on one more line. Run as users meet it: the
// built engine on real files, checked through exit code and both streams.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pipeline_text.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const std::string kPluginCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/driver_steps.jsonld";

const std::string kSourceAndSink = R"([
  {"@id": "src", "qv:nodeDefinition": {"@id": "qv:test/driver/SourceStep"}},
  {"@id": "sink", "qv:nodeDefinition": "qv:test/driver/SinkStep"}])";
const std::string kSourceToSink =
    R"([{"qv:sourceNode": "src", "qv:sourcePortKey": "out", "qv:targetNode": "sink", "qv:targetPortKey": "qv:in"}])";

// What a case leaves broken on disk: the missing file, a directory in its
// place, a file nobody may read, or a missing directory on the way.
enum class Broken { kMissing, kDirectory, kUnreadable, kMissingDirectory };

struct Case {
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
        fs::create_directories(dir.path() / name);
        return dir.file(name);
      case Broken::kUnreadable: {
        const std::string path = dir.write(name, "{}");
        fs::permissions(path, fs::perms::none);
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
  const std::vector<Case> cases = {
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
  for (const Case& c : cases) {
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
    fs::permissions(dir.path() / name, fs::perms::owner_all, ignored);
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
