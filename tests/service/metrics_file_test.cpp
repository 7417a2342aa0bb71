// "--metrics-file" as a textfile collector meets it: the engine replaces the
// file after every iteration, and Prometheus's own checker accepts it.

#include <gtest/gtest.h>

#include <filesystem>

#include "service/service_test_support.h"

namespace qv::test {
namespace {

// promtool is a Linux program; the Windows build's tests run under Wine.
std::string promtool_unavailable_reason() {
#if defined(_WIN32)
  // The empty string means promtool can be run and any other text is the reason it can't, so
  // callers test the result with empty().
  return "promtool cannot run beside a Windows test under Wine";
#else
  return std::filesystem::exists("/usr/bin/promtool") ? "" : "no /usr/bin/promtool";
#endif
}

TEST(MetricsFile, HoldsTheRunsFiguresAndPassesPromtool) {
  ServiceFixture fx(0, 2);  // the second iteration fails
  const std::string file = fx.scratch().file("engine.prom");
  ProgramRun run = run_engine(
      fx.args({"--iterations", "3", "--on-iteration-failure", "continue", "--metrics-file", file}),
      fx.env());
  // Under the continue policy all three iterations run, yet one failure among them is enough for
  // exit code 1 when the run ends by itself.
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string text = read_file(file);
  EXPECT_EQ(sample_value(text, "qv_iterations_total{result=\"success\"}"), 2);
  EXPECT_EQ(sample_value(text, "qv_iterations_total{result=\"failure\"}"), 1);
  // The source is called in all three iterations and fails in the second, which keeps the sink
  // from running there: 3 runs with 1 failure for the source, 2 runs for the sink.
  EXPECT_EQ(sample_value(text, "qv_node_runs_total{node=\"source\"}"), 3);
  EXPECT_EQ(sample_value(text, "qv_node_failures_total{node=\"source\"}"), 1);
  EXPECT_EQ(sample_value(text, "qv_node_runs_total{node=\"sink\"}"), 2);
  // The third iteration succeeds and so sets the row of failures back from 1 to 0.
  EXPECT_EQ(sample_value(text, "qv_consecutive_failures"), 0);
  EXPECT_EQ(sample_value(text, "qv_build_info{version=\"" QV_TEST_VERSION "\"}"), 1);
  // A missing sample becomes 0 and fails the comparison. The bound, 1.7e9 seconds after the Unix
  // epoch, falls in November 2023, so a time counted from the start of the run would fail too.
  EXPECT_GT(sample_value(text, "qv_last_success_timestamp_seconds").value_or(0), 1.7e9);
  // This pipeline stores nothing, but the series must still be there with the value 0. The newline
  // in the searched text rules out a longer number that begins with 0.
  EXPECT_EQ(text.find("qv_store_calls_total{result=\"success\"} 0\n") != std::string::npos, true);
  // The text goes to the ".tmp" name first and then takes the place of the file, so nothing may be
  // left under that name.
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
#if !defined(_WIN32)
  EXPECT_GT(sample_value(text, "process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GT(sample_value(text, "process_open_fds").value_or(0), 0);
#endif

  // A Windows build writes the same text; promtool checks it on Linux.
  if (const std::string why = promtool_unavailable_reason(); !why.empty()) return;
  // promtool reads the metrics from its standard input, and the shell script supplies the
  // redirection. The file's path arrives as "$1", quoted so that a space in it does no harm.
  const std::string script =
      fx.scratch().write("check.sh", "/usr/bin/promtool check metrics < \"$1\"\n");
  ProgramRun check = run_program("/bin/sh", {script, file});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // Output on either stream fails the test, so a remark that promtool makes about the metrics
  // counts even when its exit code is 0.
  EXPECT_EQ(check.out + check.err, "");
}

#if !defined(QV_TEST_HTTP)
// The Windows build has no HTTP server library: the option says so.
TEST(MetricsOptions, ListenIsRefusedWhereItIsAbsent) {
  ServiceFixture fx;
  ProgramRun run = run_engine(fx.args({"--metrics-listen", "127.0.0.1:0"}), fx.env());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(text_lines(run.err),
            "--metrics-listen is not available in this build (no HTTP server library); use "
            "--metrics-file with a textfile collector instead\n");
}
#endif

TEST(MetricsFile, AFileThatCannotBeWrittenIsReportedOnceAndTheRunGoesOn) {
  ServiceFixture fx;
  // Nothing creates the directory "missing", so opening the temporary file beside the target fails
  // in all three iterations.
  const std::string file = fx.scratch().file("missing/engine.prom");
  ProgramRun run = run_engine(fx.args({"--iterations", "3", "--metrics-file", file}), fx.env());
  EXPECT_EQ(run.exit_code, 0);
  const std::string message =
      "Failed to write metrics file '" + file + "': cannot open '" + file + ".tmp'\n";
  // The whole of stderr is compared: a message repeated for the second or third iteration would
  // fail here, as would any other line.
  EXPECT_EQ(text_lines(run.err), message);
}

TEST(MetricsOptions, BadValuesAreInvocationErrors) {
  ServiceFixture fx;
  const struct {
    const char* option;
    const char* value;
  } cases[] = {{"--metrics-file", ""}, {"--metrics-listen", "nowhere:port"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ProgramRun run = run_engine(fx.args({c.option, c.value}), fx.env());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(text_lines(run.err),
              std::string("Invalid value for ") + c.option + ": '" + c.value + "'\n");
  }
}

}  // namespace
}  // namespace qv::test
