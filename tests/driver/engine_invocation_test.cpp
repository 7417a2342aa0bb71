// The engine's command line as users meet it: policy gate, usage text, bad
// option values and their exit codes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project_version.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

// Runs the built programs and compares exit code, standard output and standard error with exact
// texts. Together the cases pin the order of the engine's early exits: --version and bad option
// values are answered before the policy gate, and the gate before the usage text. The last three
// all exit with 2, so the texts are what tell them apart.
const std::string kUsage =
    "Usage: qv_pipeline_v2 --pipeline <file> --steps <file> [--steps <file> ...] --plugins <dir> "
    "[--plugins <dir> ...] [--plugins-recursive]\n"
    "                      [--engine-threads N|--threads N] [--max-total-threads M] "
    "[--default-step-threads K]\n"
    "                      [--respect-step-parallelism true|false] [--deterministic [true|false]]\n"
    "                      [--interval S] [--iterations N] [--duration S] [--debug]\n";

const std::string kBlocked =
    "Direct engine invocation is blocked by policy. Use 'qv_ontology state activate -> state "
    "emit-event -> state run-loop'. Set QV_ALLOW_DIRECT_ENGINE=1 for explicit override.\n";

struct GateCase {
  std::optional<std::string> value;  // nothing: unset
  bool allowed;
};

// Letter case does not matter, but the whole value has to match: "tRuE" passes, "1 " and " 1" do
// not. A variable set to the empty string is blocked just like an unset one.
const GateCase kGateCases[] = {
    {std::nullopt, false}, {"1", true},  {"true", true},   {"Yes", true},      {"ON", true},
    {"tRuE", true},        {"0", false}, {"false", false}, {"", false},        {" 1", false},
    {"1 ", false},         {"2", false}, {"no", false},    {"enabled", false},
};

TEST(EngineInvocation, PolicyGateComesBeforeUsage) {
  for (const GateCase& c : kGateCases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ProgramRun run = run_program(QV_ENGINE_EXE, {}, {{"QV_ALLOW_DIRECT_ENGINE", c.value}});
    // Allowed runs end with 2 as well, because no pipeline is given, so only the two streams show
    // which way the gate went.
    EXPECT_EQ(run.exit_code, 2);
    if (c.allowed) {
      EXPECT_EQ(run.out, kUsage);
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, kBlocked);
    }
  }
}

TEST(EngineInvocation, BlockedEngineOpensNoFile) {
  // Opening this path would fail with exit code 1 and a message naming the file, so 2 with the
  // policy text shows that the gate ended the run first.
  ProgramRun run = run_program(QV_ENGINE_EXE, {"--pipeline", "/nonexistent/p.jsonld"},
                               {{"QV_ALLOW_DIRECT_ENGINE", std::nullopt}});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, kBlocked);
}

TEST(EngineInvocation, UsageWhenNoPipelineIsNamed) {
  // Each list leaves the pipeline path empty: the joined form is not recognised, a trailing
  // --pipeline has no value to take, and --help is skipped like an unknown word.
  const std::vector<std::vector<std::string>> cases = {
      {"--steps", "s.jsonld", "--debug"},
      {"--pipeline=p.jsonld"},
      {"--pipeline"},
      {"--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    ProgramRun run = run_engine(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
  }
}

// The added options are documented in the manual page, not in the usage text.
TEST(EngineInvocation, UsageStaysTheSameWithAddedOptions) {
  // The values here are all acceptable, so the run gets past parsing and ends at the usage text
  // only because --pipeline is absent.
  ProgramRun run = run_engine({"--stats", "--on-iteration-failure", "continue", "--stop-grace", "2",
                               "--trace-iterations", "3", "--dry-run"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, kUsage);
  EXPECT_EQ(run.err, "");
}

struct VersionCase {
  std::string program;  // as installed: the name --version prints
  std::vector<std::string> args;
};

// Every program answers --version without reading anything; the engine even
// before its policy gate, and wherever the option stands.
TEST(EngineInvocation, EveryProgramPrintsItsVersion) {
  const std::string bin = QV_BIN_DIR;
  const VersionCase cases[] = {
      {"qv_pipeline_v2", {"--version"}},
      {"qv_pipeline_v2", {"--pipeline", "/nonexistent/p.jsonld", "--version"}},
      {"qv_siggen", {"--version"}},
      {"qv-tessary", {"--version"}},
      {"qv-opcua-server", {"--version"}},
      {"qv-opcua-demo-server", {"--version"}},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.back());
    ProgramRun run =
        run_program(bin + "/" + c.program, c.args, {{"QV_ALLOW_DIRECT_ENGINE", std::nullopt}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.program + " " + kProjectVersion + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(EngineInvocation, InvalidNumberIsRefusedEvenBeforeTheGate) {
  // With the variable unset the gate would block this run, yet the number is what gets reported.
  ProgramRun run = run_program(QV_ENGINE_EXE, {"--pipeline", "p", "--iterations", "many"},
                               {{"QV_ALLOW_DIRECT_ENGINE", std::nullopt}});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Invalid value for --iterations: 'many'\n");

  // A negative count is refused, not wrapped to a large unsigned value.
  run = run_engine({"--pipeline", "p", "--threads", "-2"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "Invalid value for --threads: '-2'\n");
}

}  // namespace
}  // namespace qv::test
