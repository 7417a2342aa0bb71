// The built-in OPC UA reader, run directly against stand-in programs that the
// tests write as small shell scripts.

#include "builtins/opcua_reader.h"
#include "platform/env.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "builtins/builtin_steps.h"
#include "builtins/builtins_support.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

constexpr const char* kReader = "basic-io/OpcuaReaderStep";
const std::string kNodes = R"({"ns=2;s=Temp":"temperature"})";
// The bracketed part is the node id, so the tests that compare against this prefix build their
// node as "reader".
const std::string kFailurePrefix = "qv_pipeline_engine built-in step failure [reader]: ";

struct LineCase {
  const char* text;
  const char* line;
};

// The line comes back trimmed at both ends, and lines of whitespace alone are passed over: the
// fifth text gives {"a":1} without its leading spaces, tab or carriage return.
const LineCase kLineCases[] = {
    {"", ""},
    {"one", "one"},
    {"a\nb\n", "b"},
    {"{\"a\":1}\n\n  \n", "{\"a\":1}"},
    {"x\n  {\"a\":1} \t\r\n", "{\"a\":1}"},
    {"\r\n\v\f\n", ""},
    {"first\r\nsecond\r\n", "second"},
};

TEST(LastNonEmptyLine, Cases) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(builtins::last_non_empty_line(c.text), c.line);
  }
}

TEST(ReaderArguments, DefaultsAndEnvironment) {
  {
    // An unset command and an empty timeout both fall back to the defaults, qv-opcua-server and
    // 1.0. The inner block restores both variables before the second pair of values is set.
    ScopedEnv cmd("QV_OPCUA_SERVER_CMD", std::nullopt);
    ScopedEnv timeout("QV_OPCUA_READER_TIMEOUT_SECONDS", "");
    EXPECT_EQ(builtins::reader_arguments("opc.tcp://h:1", kNodes),
              (std::vector<std::string>{"qv-opcua-server", "read", "--compact", "--endpoint",
                                        "opc.tcp://h:1", "--nodes", kNodes, "--timeout", "1.0"}));
  }
  // The command stays one argument and is not split at its space. The timeout is handed on as
  // text, so "soon" passes through without a number check.
  ScopedEnv cmd("QV_OPCUA_SERVER_CMD", "/opt/my reader/run");
  ScopedEnv timeout("QV_OPCUA_READER_TIMEOUT_SECONDS", "soon");
  EXPECT_EQ(builtins::reader_arguments("e", "n"),
            (std::vector<std::string>{"/opt/my reader/run", "read", "--compact", "--endpoint", "e",
                                      "--nodes", "n", "--timeout", "soon"}));
}

// A reader node with both parameters and the "data" output.
void full_reader(NodeBuilder& b, const std::string& endpoint = "opc.tcp://localhost:4840",
                 const std::string& nodes = kNodes) {
  b.param("endpoint", endpoint).param("nodes", nodes, QV_STORAGE_JSON);
  // The output is named by its full IRI here, while some misconfigured cases below use plain
  // "data"; the step finds the data port under both.
  b.output("https://w3id.org/qv/qv#data");
}

struct Outcome {
  std::int32_t code = -1;
  std::string err;
  std::int32_t kind = 0;  // of the "data" output
  std::string data;
};

// Runs the node once with fresh memory and no inputs. The output text is copied into the outcome
// because its block dies with `memory` on return.
Outcome run_reader(NodeBuilder& b, std::uint64_t output_count = 1) {
  TestAllocator memory;
  StepContext context = memory.context();
  // At least one slot exists even for a count of 0, so outputs[0] can be read below; the step
  // itself is still told 0.
  std::vector<Payload> outputs(std::max<std::uint64_t>(output_count, 1));
  testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.code = builtins::run_builtin(b.node, &context, nullptr, 0, outputs.data(), output_count);
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.kind = outputs[0].storage_kind;
  outcome.data = written_text(outputs[0]);
  return outcome;
}

struct MisconfigCase {
  const char* name;
  std::function<void(NodeBuilder&)> build;
  std::uint64_t output_count;
  const char* message;
};

// The cases cover three kinds of fault: names that do not resolve, resolved positions past the
// values or output slots, and values that hold nothing usable. {"a":1} is of the last kind,
// because its only value is not a string and so leaves no pairs.
const MisconfigCase kMisconfigCases[] = {
    {"no endpoint", [](NodeBuilder& b) { b.param("nodes", kNodes).output("data"); }, 1,
     "missing required built-in OPC UA reader parameter or port mapping (endpoint/nodes/data)"},
    {"no nodes", [](NodeBuilder& b) { b.param("endpoint", "e").output("data"); }, 1,
     "missing required built-in OPC UA reader parameter or port mapping (endpoint/nodes/data)"},
    {"no data output",
     [](NodeBuilder& b) { b.param("endpoint", "e").param("nodes", kNodes).output("other"); }, 1,
     "missing required built-in OPC UA reader parameter or port mapping (endpoint/nodes/data)"},
    {"nodes beyond the values",
     [](NodeBuilder& b) { b.param("endpoint", "e").declared_only("nodes").output("data"); }, 1,
     "resolved built-in OPC UA reader indices exceed available params/outputs"},
    {"data beyond the output slots", [](NodeBuilder& b) { full_reader(b); }, 0,
     "resolved built-in OPC UA reader indices exceed available params/outputs"},
    {"empty endpoint", [](NodeBuilder& b) { full_reader(b, ""); }, 1,
     "endpoint or nodes parameter is empty at execution time"},
    {"nodes without a string member", [](NodeBuilder& b) { full_reader(b, "e", R"({"a":1})"); }, 1,
     "endpoint or nodes parameter is empty at execution time"},
};

TEST(OpcuaReader, MisconfiguredNodesFailWithCodeTwo) {
  // Trying to launch this path would end in code 1, as for any program that cannot start, so the
  // code 2 expected below shows that the node was rejected first.
  ScopedEnv cmd("QV_OPCUA_SERVER_CMD", "/nonexistent/qv-reader-must-not-run");
  for (const MisconfigCase& c : kMisconfigCases) {
    SCOPED_TRACE(c.name);
    NodeBuilder b("reader", kReader);
    c.build(b);
    Outcome outcome = run_reader(b, c.output_count);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.err, kFailurePrefix + c.message + "\n");
  }
}

// Stand-in programs: each run appends a line to "runs" beside the script, so
// the attempt count can be checked.
class ReaderProgram : public ::testing::Test {
 protected:
  ScratchDir dir;

  // The run is recorded before the body starts, so a body that exits at once is still counted, and
  // a body can read its own attempt number from "runs". The file needs execute permission to be
  // started by its path.
  std::string script(const std::string& name, const std::string& body) {
    std::string path =
        dir.write(name, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Each start adds one newline, so counting them gives the attempts; a missing file means that no
  // script has run.
  int runs() {
    std::filesystem::path file = dir.path() / "runs";
    if (!std::filesystem::exists(file)) return 0;
    std::string text = read_file(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

struct ProgramCase {
  const char* name;
  const char* body;
  std::int32_t code;
  const char* message;  // after the prefix; empty for success
  const char* data;     // on success
  int runs;
};

// A program that keeps exiting non-zero is started five times, while a zero exit ends the attempts
// even if the output is unusable. In the last case "runs" holds 1, 2 and then 3 lines, so the
// first two attempts exit with 3 and the third prints its JSON: three runs.
const ProgramCase kProgramCases[] = {
    {"json line", "echo '{\"temperature\":{\"value\":21.5}}'\n", 0, "",
     R"({"temperature":{"value":21.5}})", 1},
    {"json after log lines, trailing blank lines and spaces",
     "echo 'connecting' >&2\nprintf '  {\"a\":1}  \\r\\n\\n   \\n'\n", 0, "", R"({"a":1})", 1},
    {"status line after the json", "echo '{\"a\":1}'\necho 'read complete'\n", 1,
     "OPC UA owner surface returned an empty or non-JSON payload", "", 1},
    {"success with nothing is not retried", "exit 0\n", 1,
     "OPC UA owner surface returned an empty or non-JSON payload", "", 1},
    {"only the first character is looked at", "echo '{not json'\n", 0, "", "{not json", 1},
    {"always failing quotes the last line",
     "echo 'first problem'\necho '  endpoint unreachable  ' >&2\necho\nexit 4\n", 1,
     "OPC UA owner surface failed: endpoint unreachable", "", 5},
    {"always failing silently gives the generic reason", "exit 1\n", 1,
     "OPC UA owner surface failed: qv-opcua-server read surface exited with a non-zero status", "",
     5},
    {"fail twice then succeed",
     "n=$(($(wc -l < \"$(dirname \"$0\")/runs\")))\n"
     "if [ \"$n\" -le 2 ]; then echo \"attempt $n failed\"; exit 3; fi\n"
     "echo '{\"attempt\":3}'\n",
     0, "", R"({"attempt":3})", 3},
};

TEST_F(ReaderProgram, Cases) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  for (const ProgramCase& c : kProgramCases) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch directory, so the count left by the previous case has to go
    // first.
    std::filesystem::remove(dir.path() / "runs");
    ScopedEnv cmd("QV_OPCUA_SERVER_CMD", script("reader.sh", c.body));
    NodeBuilder b("reader", kReader);
    full_reader(b);
    Outcome outcome = run_reader(b);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(runs(), c.runs);
    if (c.code == 0) {
      // Some of these programs write to stderr or fail before they succeed; none of that may
      // appear in the step's own stderr.
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.kind, QV_STORAGE_JSON);
      EXPECT_EQ(outcome.data, c.data);
    } else {
      EXPECT_EQ(outcome.err, kFailurePrefix + c.message + "\n");
    }
  }
}

TEST_F(ReaderProgram, ProgramThatCannotStartCountsAsFailedAttempts) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  ScopedEnv cmd("QV_OPCUA_SERVER_CMD", dir.file("no-such-program"));
  NodeBuilder b("reader", kReader);
  full_reader(b);
  Outcome outcome = run_reader(b);
  // A failed start leaves no output line to quote, so the reason is the generic one, the same as
  // for a program that exits with 1 in silence.
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, kFailurePrefix +
                             "OPC UA owner surface failed: qv-opcua-server read surface exited "
                             "with a non-zero status\n");
}

TEST_F(ReaderProgram, ArgumentsReachTheProgramUnchanged) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  // The script's own name holds a space, and it writes each argument in angle brackets on its own
  // line, so a split, joined or trimmed argument would change the file. The final {} lets the step
  // succeed.
  ScopedEnv cmd("QV_OPCUA_SERVER_CMD",
                script("my reader.sh",
                       "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > \"$(dirname "
                       "\"$0\")/args\"\necho '{}'\n"));
  ScopedEnv timeout("QV_OPCUA_READER_TIMEOUT_SECONDS", "not a number\\");
  const std::string endpoint = R"(opc.tcp://"quoted" host\\ with spaces\\)";
  const std::string nodes = R"({"ns=2;s=A\\":"a \"b\""})";
  NodeBuilder b("reader", kReader);
  full_reader(b, endpoint, nodes);
  Outcome outcome = run_reader(b);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(read_file(dir.path() / "args"), "<read>\n<--compact>\n<--endpoint>\n<" + endpoint +
                                                ">\n<--nodes>\n<" + nodes +
                                                ">\n<--timeout>\n<not a number\\>\n");
}

TEST_F(ReaderProgram, DefaultTimeoutIsOnePointZero) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  // $8 is the timeout value: read, --compact, --endpoint and its value, --nodes and its value, and
  // --timeout take $1 to $7.
  ScopedEnv cmd("QV_OPCUA_SERVER_CMD",
                script("reader.sh", "echo \"$8\" > \"$(dirname \"$0\")/timeout\"\necho '{}'\n"));
  ScopedEnv timeout("QV_OPCUA_READER_TIMEOUT_SECONDS", std::nullopt);
  NodeBuilder b("reader", kReader);
  full_reader(b);
  ASSERT_EQ(run_reader(b).code, 0);
  EXPECT_EQ(read_file(dir.path() / "timeout"), "1.0\n");
}

TEST_F(ReaderProgram, EmptyCommandVariableLooksUpTheDefaultProgramOnPath) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  // The file carries the default program name, and its $1 is "read", which is how that word gets
  // into the expected JSON.
  script("qv-opcua-server", "echo \"{\\\"found\\\":\\\"$1\\\"}\"\n");
  ScopedEnv cmd("QV_OPCUA_SERVER_CMD", "");
  ScopedEnv path("PATH", dir.path().string() + ":" + platform::get_env("PATH").value_or(""));
  NodeBuilder b("reader", kReader);
  full_reader(b);
  Outcome outcome = run_reader(b);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.data, R"({"found":"read"})");
}

// On Windows a batch file would be run through cmd.exe, which parses the
// endpoint and nodes texts again: a command injection path. It is refused
// at once, without the attempts a failing program gets.
TEST_F(ReaderProgram, BatchFileIsRefusedOnWindows) {
#if !defined(_WIN32)
  GTEST_SKIP() << "only Windows runs batch files through cmd.exe";
#endif
  const std::string batch = dir.write("reader.cmd", "@echo {\"a\":1}\r\n");
  ScopedEnv cmd("QV_OPCUA_SERVER_CMD", batch);
  NodeBuilder b("reader", kReader);
  full_reader(b, "opc.tcp://h:4840\" & calc & \"", R"({"ns=2;s=A":"a"})");
  Outcome outcome = run_reader(b);
  // The refusal shares code 1 with failing programs; the message, "cannot be started" instead of
  // "failed", tells them apart.
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, kFailurePrefix + "OPC UA owner surface cannot be started: '" + batch +
                             "' is a batch file, which Windows would run through cmd.exe; name "
                             "the program itself\n");
}

TEST_F(ReaderProgram, NoMemoryForTheOutputFailsWithoutALine) {
  QV_SKIP_ON_WINDOWS("the stand-in reader programs are shell scripts");
  ScopedEnv cmd("QV_OPCUA_SERVER_CMD", script("reader.sh", "echo '{\"a\":1}'\n"));
  NodeBuilder b("reader", kReader);
  full_reader(b);
  // run_reader makes its own allocator, which does not refuse, so the step is called directly
  // here.
  TestAllocator memory;
  memory.fail = true;
  StepContext context = memory.context();
  Payload output{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(builtins::run_builtin(b.node, &context, nullptr, 0, &output, 1), 1);
  // A context with no allocator at all must end the same way as one whose allocator returns null.
  StepContext no_allocator{nullptr, nullptr};
  EXPECT_EQ(builtins::run_builtin(b.node, &no_allocator, nullptr, 0, &output, 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // One run for each of the two calls: the program exits with zero, and failing to store its
  // output does not start it again.
  EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace qv::test
