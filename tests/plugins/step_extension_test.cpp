// Plugin steps with the extension record beside a plugin built against the
// header as it was before it, in one pipeline run by the built engine: state
// made and freed once per node per run, "no output yet" from a third-party
// step, the reason a step gives for its failure, and a record the engine
// does not understand.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pipeline_text.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

// Drives the built engine on small pipelines made of steps from two plugins, then checks the exit
// code, standard error and the files the steps wrote. The fixture copies both plugins into a
// scratch directory and turns node and connection items into a pipeline document and a command
// line. Recorder nodes leave the values that reached them in a file named after the node, while
// averaging nodes share one log of state creation and destruction. Comparing whole files therefore
// shows which iterations delivered a value and how often state was made.
const std::string kLegacyCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/legacy_steps.jsonld";
const std::string kExtensionCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/extension_steps.jsonld";

class StepExtension : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of plugins and log below call it, and members are
  // initialised in declaration order.
  ScratchDir dir;
  std::string plugins = dir.file("plugins");
  std::string log = dir.file("states.log");

  void SetUp() override {
    std::filesystem::create_directories(plugins);
    copy_test_plugin("legacy_steps", plugins);
    copy_test_plugin("extension_steps", plugins);
  }

  // Both catalogs are passed on every run, whichever steps the pipeline uses. Extra arguments go
  // last, after the iteration count.
  ProgramRun run(const std::vector<std::string>& nodes, const std::vector<std::string>& connections,
                 int iterations, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{
        "--pipeline",
        dir.write("p.jsonld", pipeline_document(json_array(nodes), json_array(connections))),
        "--plugins",
        plugins,
        "--steps",
        kLegacyCatalog,
        "--steps",
        kExtensionCatalog,
        "--iterations",
        std::to_string(iterations)};
    args.insert(args.end(), more.begin(), more.end());
    return run_engine(args);
  }

  // Every averaging node gets the same log path, so the order of lines across nodes can be checked
  // too.
  std::string average(const std::string& id, int size) {
    return node_item(id, "qv:test/ext/MovingAverage",
                     {{"size", std::to_string(size)}, {"log", json_string(log)}});
  }
  std::string record(const std::string& id) {
    return node_item(id, "qv:test/legacy/Record", {{"path", json_string(dir.file(id))}});
  }
  // A missing file reads as "<nothing>", which keeps "the step never wrote" apart from "the file
  // is empty".
  std::string recorded(const std::string& id) {
    const auto path = dir.path() / id;
    return std::filesystem::exists(path) ? read_file(path) : "<nothing>";
  }
  std::string logged() { return std::filesystem::exists(log) ? read_file(log) : "<nothing>"; }
};

TEST_F(StepExtension, StatefulNodesBesideAnOldPluginKeepTheirOwnStateAndSkipTheirConsumers) {
  ProgramRun result = run({node_item("ramp", "qv:test/legacy/Ramp"), average("avg_a", 2),
                           average("avg_b", 3), record("rec_a"), record("rec_b")},
                          {connection_item("ramp", "value", "avg_a", "value"),
                           connection_item("ramp", "value", "avg_b", "value"),
                           connection_item("avg_a", "mean", "rec_a", "value"),
                           connection_item("avg_b", "mean", "rec_b", "value")},
                          4);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The ramp gives 1, 2, 3, 4; until a window is full its recorder does not run.
  EXPECT_EQ(recorded("rec_a"), "1.5\n2.5\n3.5\n");
  // A window of 3 is first full at the third value: (1+2+3)/3 = 2, then (2+3+4)/3 = 3. The first
  // two iterations leave no line.
  EXPECT_EQ(recorded("rec_b"), "2\n3\n");
  // One pair of lines per node over four iterations: state made per iteration would repeat them.
  EXPECT_EQ(logged(), "create avg_a\ncreate avg_b\ndestroy avg_a\ndestroy avg_b\n");
}

struct FailureCase {
  const char* name;
  std::vector<std::string> more;  // further arguments
  std::string err;
  std::string recorded;
};

TEST_F(StepExtension, AFailingStepsReasonIsInTheMessageAndStatesAreStillFreed) {
  const FailureCase cases[] = {
      {"run stops at the failure",
       {},
       "Execution failed for node lim: 3 is above the limit 2.5\n",
       "1\n2\n"},
      {"run goes on",
       {"--on-iteration-failure", "continue"},
       "iteration 3/4 failed: Execution failed for node lim: 3 is above the limit 2.5\n"
       "iteration 4/4 failed: Execution failed for node lim: 4 is above the limit 2.5\n"
       "2 of 4 iterations failed\n",
       "1\n2\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the scratch directory and the steps append to their files, so leftovers of
    // the first case would show up in the second.
    std::filesystem::remove(log);
    std::filesystem::remove(dir.path() / "rec");
    // With a window of 1 the average equals its input, so lim sees 1, 2, 3, 4 and 3 is the first
    // value above 2.5.
    ProgramRun result =
        run({node_item("ramp", "qv:test/legacy/Ramp"), average("avg", 1),
             node_item("lim", "qv:test/ext/Limit", {{"limit", "2.5"}}), record("rec")},
            {connection_item("ramp", "value", "avg", "value"),
             connection_item("avg", "mean", "lim", "in"),
             connection_item("lim", "out", "rec", "value")},
            4, c.more);
    // The exit code is 1 even when the run goes on past failed iterations.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(recorded("rec"), c.recorded);
    // The state is freed once whether the run stops early or continues.
    EXPECT_EQ(logged(), "create avg\ndestroy avg\n");
  }
}

TEST_F(StepExtension, StateThatCannotBeMadeFailsTheIterationWithTheStepsReason) {
  ProgramRun result = run({node_item("ramp", "qv:test/legacy/Ramp"), average("avg", 0)},
                          {connection_item("ramp", "value", "avg", "value")}, 1);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Execution failed for node avg: MovingAverage: size must be at least 1\n");
  // Size 0 is rejected before the step allocates or logs anything, so not even a create line
  // appears.
  EXPECT_EQ(logged(), "<nothing>");
}

TEST_F(StepExtension, ARecordTooSmallToBeAnExtensionRefusesTheNode) {
  ProgramRun result =
      run({node_item("ramp", "qv:test/legacy/Ramp"), node_item("bad", "qv:test/ext/Malformed")},
          {connection_item("ramp", "value", "bad", "in")}, 1);
  EXPECT_EQ(result.exit_code, 1);
  // The message names the step by its full IRI, not by the node id or the short form used in the
  // pipeline.
  EXPECT_EQ(result.err,
            "Plugin step extension not understood for step: "
            "https://w3id.org/qv/qv#test/ext/Malformed\n");
}

}  // namespace
}  // namespace qv::test
