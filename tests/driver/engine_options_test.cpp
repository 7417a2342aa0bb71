/*
 * Checks how the command line becomes an EngineOptions value, without starting the engine. Table
 * rows go through parse, which builds an argv for parse_command_line; accepted rows are compared
 * field by field with edited defaults, refused rows by their exact error text. Arguments the
 * parser skips leave the compared fields alone and are checked in a test of their own, as is the
 * copy of the thread settings into the execution options.
 */
#include "driver/engine_options.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/number_text.h"

namespace qv::driver {
namespace {

// The fields are listed by hand, so a new option has to be added here or the table cannot notice a
// wrong value in it. unknown_arguments and strict are left out: rows such as "unknown and help
// skipped" expect plain defaults although the parser records the words it skipped. The seconds are
// compared exactly, which holds because "0.25s" and " 1e-3" must give the same doubles as the
// literals.
bool same(const EngineOptions& a, const EngineOptions& b) {
  return a.pipeline_path == b.pipeline_path && a.steps_paths == b.steps_paths &&
         a.plugin_dirs == b.plugin_dirs && a.plugins_recursive == b.plugins_recursive &&
         a.engine_threads == b.engine_threads && a.max_total_threads == b.max_total_threads &&
         a.default_step_threads == b.default_step_threads &&
         a.respect_step_parallelism == b.respect_step_parallelism &&
         a.deterministic == b.deterministic && a.interval_seconds == b.interval_seconds &&
         a.iterations == b.iterations && a.duration_seconds == b.duration_seconds &&
         a.debug == b.debug && a.on_iteration_failure == b.on_iteration_failure &&
         a.max_consecutive_failures == b.max_consecutive_failures &&
         a.stop_grace_seconds == b.stop_grace_seconds && a.trace_path == b.trace_path &&
         a.trace_iterations == b.trace_iterations && a.stats == b.stats &&
         a.stats_json_path == b.stats_json_path && a.graph_path == b.graph_path &&
         a.dry_run == b.dry_run;
}

// Takes the place of main's arguments: the program name goes in first, as argv[0]. The pointers
// are collected only after that insert, since it moves the strings, and they stay valid only while
// args lives, which covers the parser call.
std::expected<EngineOptions, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qv_pipeline_v2");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// A row states only what differs from a default EngineOptions. An empty expect function therefore
// says that the arguments change none of the fields that same compares.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(EngineOptions&)> expect;  // applied to the defaults
};

const OptionCase kOptionCases[] = {
    {"defaults", {}, [](EngineOptions&) {}},
    {"later pipeline wins",
     {"--pipeline", "a.jsonld", "--pipeline", "b.jsonld"},
     [](EngineOptions& o) { o.pipeline_path = "b.jsonld"; }},
    {"steps and plugins accumulate",
     {"--steps", "x", "--plugins", "p", "--steps", "y", "--plugins", "q"},
     [](EngineOptions& o) {
       o.steps_paths = {"x", "y"};
       o.plugin_dirs = {"p", "q"};
     }},
    {"threads then engine-threads",
     {"--threads", "4", "--engine-threads", "8"},
     [](EngineOptions& o) { o.engine_threads = 8; }},
    {"engine-threads then threads",
     {"--engine-threads", "8", "--threads", "4"},
     [](EngineOptions& o) { o.engine_threads = 4; }},
    {"all counts",
     {"--max-total-threads", "4294967295", "--default-step-threads", "0"},
     [](EngineOptions& o) {
       // 4294967295 is the largest 32-bit unsigned value and still accepted; one more is refused
       // in kInvalidCases. Zero is a valid count here, unlike for --trace-iterations.
       o.max_total_threads = 4294967295u;
       o.default_step_threads = 0;
     }},
    {"number prefix is read",
     {"--threads", "4x", "--iterations", "2.5", "--interval", "0.25s"},
     [](EngineOptions& o) {
       // Reading stops at the first character that cannot belong to the number: "4x" gives 4, and
       // "2.5" read as a whole number gives 2. Text with no number at its start, such as "abc", is
       // an error instead.
       o.engine_threads = 4;
       o.iterations = 2;
       o.interval_seconds = 0.25;
     }},
    {"leading white space and plus",
     {"--threads", "  +7", "--duration", " 1e-3"},
     [](EngineOptions& o) {
       // White space and a single plus before the digits are passed over; a second sign, as in
       // "+-3", is refused.
       o.engine_threads = 7;
       o.duration_seconds = 1e-3;
     }},
    {"negative iterations kept",
     {"--iterations", "-3"},
     [](EngineOptions& o) { o.iterations = -3; }},
    {"deterministic false consumed",
     {"--deterministic", "false"},
     [](EngineOptions& o) { o.deterministic = false; }},
    {"deterministic before debug",
     {"--deterministic", "--debug"},
     [](EngineOptions& o) {
       // The value of --deterministic is optional. The next argument is consumed only if it is a
       // boolean word; otherwise the option means true and that argument is scanned on its own, so
       // --debug still takes effect.
       o.deterministic = true;
       o.debug = true;
     }},
    {"deterministic maybe skipped",
     {"--deterministic", "maybe"},
     [](EngineOptions& o) { o.deterministic = true; }},
    {"deterministic last", {"--deterministic"}, [](EngineOptions& o) { o.deterministic = true; }},
    {"deterministic single dash kept for scan",
     {"--deterministic", "-", "--debug"},
     [](EngineOptions& o) {
       // "-" is no boolean word, so it is left to the scan, which skips it and goes on to --debug.
       o.deterministic = true;
       o.debug = true;
     }},
    {"respect OFF",
     {"--respect-step-parallelism", "OFF"},
     [](EngineOptions& o) { o.respect_step_parallelism = false; }},
    {"no-respect then respect",
     {"--no-respect-step-parallelism", "--respect-step-parallelism"},
     [](EngineOptions&) {}},
    {"respect then no-respect",
     {"--respect-step-parallelism", "yes", "--no-respect-step-parallelism"},
     [](EngineOptions& o) { o.respect_step_parallelism = false; }},
    {"trailing iterations has no value", {"--iterations"}, [](EngineOptions&) {}},
    {"trailing threads has no value",
     {"--pipeline", "p", "--threads"},
     [](EngineOptions& o) { o.pipeline_path = "p"; }},
    {"pipeline takes --debug as its value",
     {"--pipeline", "--debug"},
     [](EngineOptions& o) { o.pipeline_path = "--debug"; }},
    {"joined form not recognised", {"--pipeline=p.jsonld"}, [](EngineOptions&) {}},
    {"unknown and help skipped",
     {"--help", "-h", "stray", "--plugins-recursive"},
     [](EngineOptions& o) { o.plugins_recursive = true; }},
    {"options are case-sensitive", {"--DEBUG", "--Pipeline", "x"}, [](EngineOptions&) {}},
    {"failures continue, five in a row end the run, two seconds of grace",
     {"--on-iteration-failure", "continue", "--max-consecutive-failures", "5", "--stop-grace", "2"},
     [](EngineOptions& o) {
       o.on_iteration_failure = IterationFailurePolicy::kContinue;
       o.max_consecutive_failures = 5;
       o.stop_grace_seconds = 2;
     }},
    {"later failure policy wins",
     {"--on-iteration-failure", "continue", "--on-iteration-failure", "stop"},
     [](EngineOptions&) {}},
    {"what the run shows of itself",
     {"--trace", "t.json", "--trace-iterations", "5", "--stats", "--stats-json", "s.json",
      "--graph", "g.dot", "--dry-run"},
     [](EngineOptions& o) {
       o.trace_path = "t.json";
       o.trace_iterations = 5;
       o.stats = true;
       o.stats_json_path = "s.json";
       o.graph_path = "g.dot";
       o.dry_run = true;
     }},
    {"later trace wins",
     {"--trace", "a.json", "--trace", "b.json"},
     [](EngineOptions& o) { o.trace_path = "b.json"; }},
    {"trace takes --debug as its file",
     {"--trace", "--debug"},
     [](EngineOptions& o) { o.trace_path = "--debug"; }},
    {"trailing graph has no value", {"--graph"}, [](EngineOptions&) {}},
};

TEST(ParseCommandLine, Cases) {
  for (const OptionCase& c : kOptionCases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for each row, so that one row's edits cannot leak into the next.
    EngineOptions expected;
    c.expect(expected);
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(same(*parsed, expected));
  }
}

struct InvalidCase {
  std::vector<std::string> args;
  const char* message;
};

// The rows sit at the edges of each range: 2147483648 is one above the largest 32-bit signed
// value, and 1e999 overflows a double. A minus sign is refused for unsigned counts even in " -0",
// while --iterations accepts -3. Failure policy words are case-sensitive, unlike boolean words,
// and the file options for trace, statistics and graph refuse an empty name.
const InvalidCase kInvalidCases[] = {
    {{"--iterations", "abc"}, "Invalid value for --iterations: 'abc'"},
    {{"--iterations", "2147483648"}, "Invalid value for --iterations: '2147483648'"},
    {{"--threads", "4294967296"}, "Invalid value for --threads: '4294967296'"},
    {{"--engine-threads", "-1"}, "Invalid value for --engine-threads: '-1'"},
    {{"--max-total-threads", " -0"}, "Invalid value for --max-total-threads: ' -0'"},
    {{"--default-step-threads", ""}, "Invalid value for --default-step-threads: ''"},
    {{"--interval", "soon"}, "Invalid value for --interval: 'soon'"},
    {{"--interval", "inf"}, "Invalid value for --interval: 'inf'"},
    {{"--duration", "1e999"}, "Invalid value for --duration: '1e999'"},
    {{"--threads", "+-3"}, "Invalid value for --threads: '+-3'"},
    {{"--on-iteration-failure", "Continue"},
     "Invalid value for --on-iteration-failure: 'Continue'"},
    {{"--on-iteration-failure", ""}, "Invalid value for --on-iteration-failure: ''"},
    {{"--max-consecutive-failures", "-1"}, "Invalid value for --max-consecutive-failures: '-1'"},
    {{"--stop-grace", "never"}, "Invalid value for --stop-grace: 'never'"},
    {{"--trace-iterations", "0"}, "Invalid value for --trace-iterations: '0'"},
    {{"--trace-iterations", "4294967296"}, "Invalid value for --trace-iterations: '4294967296'"},
    {{"--trace", ""}, "Invalid value for --trace: ''"},
    {{"--stats-json", ""}, "Invalid value for --stats-json: ''"},
    {{"--graph", ""}, "Invalid value for --graph: ''"},
    // The first bad value is the one reported.
    {{"--threads", "x", "--iterations", "y"}, "Invalid value for --threads: 'x'"},
};

TEST(ParseCommandLine, InvalidNumbers) {
  for (const InvalidCase& c : kInvalidCases) {
    SCOPED_TRACE(c.message);
    auto parsed = parse(c.args);
    // Has to stop the test on failure, because error() may only be read when no value is held.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(ParseBoolWord, Words) {
  for (const char* word : {"1", "true", "TRUE", "Yes", "oN"})
    EXPECT_EQ(parse_bool_word(word), true) << word;
  for (const char* word : {"0", "false", "No", "OFF"})
    EXPECT_EQ(parse_bool_word(word), false) << word;
  for (const char* word : {"", " 1", "1 ", "y", "truee", "2"})
    EXPECT_FALSE(parse_bool_word(word)) << word;
}

TEST(ExecutionOptionsOf, CopiesTheThreadFields) {
  EngineOptions options;
  // The three counts differ from one another, as do the two flags, so a copy that swaps fields
  // fails.
  options.engine_threads = 3;
  options.max_total_threads = 5;
  options.default_step_threads = 2;
  options.respect_step_parallelism = false;
  options.deterministic = true;
  auto execution = execution_options_of(options);
  EXPECT_EQ(execution.engine_threads, 3u);
  EXPECT_EQ(execution.max_total_threads, 5u);
  EXPECT_EQ(execution.default_step_threads, 2u);
  EXPECT_FALSE(execution.respect_step_parallelism);
  EXPECT_TRUE(execution.deterministic);
}

TEST(ParseCommandLine, SkippedArgumentsAreKeptForTheDryRunToList) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> unknown;
  };
  // The parser cannot know that "3" belongs to the misspelt "--iteration", so both words are
  // listed, while the valid --debug after them is not. A known option at the end without its value
  // is listed too, though it is no error.
  const Case cases[] = {
      {"none", {"--pipeline", "p", "--dry-run", "--strict"}, {}},
      {"misspelt option and its value", {"--iteration", "3", "--debug"}, {"--iteration", "3"}},
      {"a word alone", {"stray"}, {"stray"}},
      {"letter case counts", {"--DEBUG"}, {"--DEBUG"}},
      {"an option without its value", {"--pipeline"}, {"--pipeline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = parse(c.args);
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->unknown_arguments, c.unknown);
  }
  // Checked directly, once given and once by default, because same does not compare strict.
  EXPECT_TRUE(parse({"--strict"})->strict);
  EXPECT_FALSE(parse({})->strict);
}

}  // namespace
}  // namespace qv::driver
