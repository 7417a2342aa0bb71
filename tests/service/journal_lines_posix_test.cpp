// The engine's lines when standard error is the journal's stream: each
// carries its syslog priority, and nothing else changes.

#include <gtest/gtest.h>

#include "driver/journal_lines.h"

#if !defined(_WIN32)
#include <sys/stat.h>

#include "service/background_program.h"
#include "service/service_test_support.h"
#endif

namespace qv::test {
namespace {

TEST(JournalPriority, Cases) {
  const struct {
    const char* line;
    const char* prefix;
  } cases[] = {
      {"iteration 2/3 failed: Execution failed for node source\n", "<4>"},
      {"ending the run after 3 failed iterations in a row\n", "<4>"},
      {"1 of 3 iterations failed\n", "<4>"},
      {"Failed to write metrics file 'm.prom': cannot open 'm.prom.tmp'\n", "<4>"},
      {"stopped after iteration 2 of 10\n", "<6>"},
      {"serving metrics on http://127.0.0.1:9464/metrics\n", "<6>"},
      {"Failed to parse pipeline file 'p.jsonld'\n", "<3>"},
      {"Execution failed for node source\n", "<3>"},  // a run that stops at its failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(driver::journal_priority(c.line), c.prefix);
  }
}

#if !defined(_WIN32)

TEST(JournalLines, PrefixedOnlyWhenStandardErrorIsTheJournal) {
  ServiceFixture fx(0, 2, 0);  // the second of three iterations fails
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching);
    ScratchDir output;
    // The stream the engine's standard error will be, known before it starts.
    const std::string err = output.write("err.txt", "");
    struct stat status {};
    ASSERT_EQ(::stat(err.c_str(), &status), 0);
    const std::string stream =
        std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + (matching ? 0 : 1));
    std::vector<platform::EnvChange> env = fx.env();
    env.push_back({"JOURNAL_STREAM", stream});
    BackgroundProgram engine(
        fx.engine_argv({"--iterations", "3", "--on-iteration-failure", "continue"}),
        engine_env(env), output.path().string());
    std::optional<ProgramRun> run = engine.wait(std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 1);
    const std::string prefix = matching ? "<4>" : "";
    EXPECT_EQ(run->err, prefix + "iteration 2/3 failed: Execution failed for node source\n" +
                            prefix + "1 of 3 iterations failed\n");
    std::filesystem::remove(fx.scratch().file("record.txt"));
  }
}

#endif

}  // namespace
}  // namespace qv::test
