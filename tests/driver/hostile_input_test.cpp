// The programs against input meant to hang, exhaust or mislead them: endless
// devices, pipes left open, and ids that carry control bytes into the log.

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/pipeline_text.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

// Runs the built programs as child processes on input that never ends or that carries control
// bytes, and judges each run by its exit code and its two output streams. The fixture gives every
// test its own scratch directory with a copy of the test plugin. The tests build pipeline
// documents, mostly from the shared two-node constants, write them there or into a FIFO, and hand
// the paths to the engine. Each test skips Windows first, before it touches a device, a FIFO or an
// odd file name.
const std::string kPluginCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/driver_steps.jsonld";

// The two nodes spell their definition differently on purpose or not, yet both forms must load: an
// object with "@id" and a bare string. The ids must match those in kSourceToSink.
const std::string kSourceAndSink = R"([
  {"@id": "src", "qv:nodeDefinition": {"@id": "qv:test/driver/SourceStep"}},
  {"@id": "sink", "qv:nodeDefinition": "qv:test/driver/SinkStep"}])";
const std::string kSourceToSink =
    R"([{"qv:sourceNode": "src", "qv:sourcePortKey": "out", "qv:targetNode": "sink", "qv:targetPortKey": "qv:in"}])";

class HostileInput : public ::testing::Test {
 protected:
  // Must stay declared before plugins, whose initializer calls dir.file(); members are initialized
  // in declaration order.
  ScratchDir dir;
  std::string plugins = dir.file("plugins");
  void SetUp() override { copy_test_plugin("driver_steps", plugins); }
};

// Each of these used to be read until the process was killed.
TEST_F(HostileInput, EndlessDevicesFailWithTheirParseMessage) {
  QV_SKIP_ON_WINDOWS("/dev/zero is a POSIX device");
  const std::string pipeline =
      dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message_start;
  };
  // A device of endless NUL bytes has no end of file, but its first byte already cannot begin a
  // JSON value. A program that parses as it reads stops there with parse error 101; one that
  // collects the whole input first never gets that far.
  const Case cases[] = {
      {"pipeline",
       {"--pipeline", "/dev/zero", "--steps", kPluginCatalog, "--plugins", plugins},
       "Failed to parse pipeline JSON: [json.exception.parse_error.101]"},
      {"steps",
       {"--pipeline", pipeline, "--steps", "/dev/zero", "--plugins", plugins},
       "Failed to parse RDF document: [json.exception.parse_error.101]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_engine(c.args);
    EXPECT_NE(run.exit_code, 0);
    // Only the start is compared, because the parser's own detail follows it.
    EXPECT_TRUE(run.err.starts_with(c.message_start)) << run.err;
    EXPECT_EQ(run.out, "");
  }

  ProgramRun siggen =
      run_program(QV_SIGGEN_EXE, {"--steps", "/dev/zero", "--out", dir.file("out.h")});
  EXPECT_NE(siggen.exit_code, 0);
  // Searched for anywhere in the text, so this program may write something ahead of the message.
  EXPECT_NE(siggen.err.find("Failed to parse RDF document: "), std::string::npos) << siggen.err;
}

// An unusable registry candidate gives way to the next one, the shipped file.
TEST_F(HostileInput, EndlessRegistryCandidateMovesOnToTheNext) {
  QV_SKIP_ON_WINDOWS("/dev/zero is a POSIX device");
  const std::string pipeline =
      dir.write("p.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  ProgramRun run =
      run_engine({"--pipeline", pipeline, "--steps", kPluginCatalog, "--plugins", plugins},
                 {{"QV_TYPE_REGISTRY_V0_PATH", "/dev/zero"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Giving up the first candidate must also be silent: a warning on standard error would fail
  // here.
  EXPECT_EQ(run.err, "");
}

// The writer keeps its end open until the engine has exited, so the engine never sees end of file
// and has to finish on the JSON document alone.
TEST_F(HostileInput, PipelineFromAPipeWhoseWriterStaysOpen) {
  QV_SKIP_ON_WINDOWS("the test makes a FIFO");
  const std::string fifo = dir.file("pipeline.fifo");
  auto made = platform::run_process({"mkfifo", fifo}, {}, std::chrono::seconds(10));
  // Checked before the thread exists: a fatal assertion returns from the test, and destroying a
  // joinable std::thread terminates the process.
  ASSERT_TRUE(made.has_value() && made->exit_code == 0);
  std::promise<void> engine_done;
  // Opening a FIFO for writing blocks until a reader opens it, hence the separate thread. It
  // borrows fifo by reference, which holds because it is joined below.
  std::thread writer([&fifo, done = engine_done.get_future()] {
    std::ofstream out(fifo, std::ios::binary);
    // Without the flush, the text could stay in the stream's buffer while this thread waits for
    // the engine and the engine waits for the text.
    out << pipeline_document(kSourceAndSink, kSourceToSink) << std::flush;
    done.wait();
  });
  ProgramRun run =
      run_engine({"--pipeline", fifo, "--steps", kPluginCatalog, "--plugins", plugins});
  // Only after run_engine has returned: earlier, the writer could close the pipe and supply the
  // end of file this test withholds. Joining before this call would hang.
  engine_done.set_value();
  writer.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// A line feed in an id must not start a line of its own in the operator's log.
TEST_F(HostileInput, ControlBytesInEchoesAreEscaped) {
  QV_SKIP_ON_WINDOWS("Windows file names cannot hold control characters");
  // In a raw string the escapes reach the JSON parser, which turns them into real control bytes.
  // The connection below repeats them so that its ids still match.
  const std::string nodes = R"([
    {"@id": "src\n[OK] Injected line", "qv:nodeDefinition": {"@id": "qv:test/driver/SourceStep"}},
    {"@id": "sink\t\u0001\u007f", "qv:nodeDefinition": "qv:test/driver/SinkStep"}])";
  const std::string connections =
      R"([{"qv:sourceNode": "src\n[OK] Injected line", "qv:sourcePortKey": "out", "qv:targetNode": "sink\t\u0001\u007f", "qv:targetPortKey": "qv:in"}])";
  // An ordinary literal, so the file name itself holds a line feed.
  const std::string pipeline = dir.write("p\nq.jsonld", pipeline_document(nodes, connections));
  ProgramRun run = run_engine(
      {"--pipeline", pipeline, "--steps", kPluginCatalog, "--plugins", plugins, "--debug"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find("\n[OK] Injected line"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[OK] Parse pipeline spec - " + dir.file("p\\nq.jsonld") + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  - src\\n[OK] Injected line :: "), std::string::npos) << run.out;
  // Tab has a short escape, while 0x01 and 0x7F come out as \x and two upper-case hex digits.
  EXPECT_NE(run.out.find("  - sink\\t\\x01\\x7F :: "), std::string::npos) << run.out;

  // Messages of a failed stage quote the document the same way; UTF-8 stays.
  const std::string unknown = dir.write(
      "u.jsonld",
      pipeline_document(R"([{"@id": "n", "qv:nodeDefinition": "qv:Größe\r\n[OK] forged"}])"));
  ProgramRun failed =
      run_engine({"--pipeline", unknown, "--steps", kPluginCatalog, "--plugins", plugins});
  EXPECT_NE(failed.exit_code, 0);
  // The carriage return becomes \x0D and the line feed \n, but the bytes of ö and ß, all above
  // 0x7F, pass through unchanged.
  EXPECT_EQ(failed.err,
            "Step not found in catalog: https://w3id.org/qv/qv#Größe\\x0D\\n[OK] forged\n");
}

// Each stage escapes the values it echoes, whichever stage fails: the message
// stays on its one line.
TEST_F(HostileInput, StageMessagesEscapeWhatTheyEcho) {
  QV_SKIP_ON_WINDOWS("file names with a line feed");
  const std::string good =
      dir.write("good.jsonld", pipeline_document(kSourceAndSink, kSourceToSink));
  const std::string bad_port = dir.write(
      "port.jsonld",
      pipeline_document(
          kSourceAndSink,
          R"([{"qv:sourceNode": "src", "qv:sourcePortKey": "o\nut", "qv:targetNode": "sink", "qv:targetPortKey": "qv:in"}])"));
  const std::string missing = dir.file("no\nwhere");
  // The same path as the message must print it, with a backslash and an n for the line feed.
  const std::string shown = dir.file("no\\nwhere");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Each case spoils one value, so the run fails at the stage that reads it. A rejected option
  // value exits with 2, the other failures with 1.
  const Case cases[] = {
      {"pipeline file",
       {"--pipeline", missing, "--steps", kPluginCatalog},
       1,
       "Failed to open pipeline file: " + shown + "\n"},
      {"catalog file",
       {"--pipeline", good, "--steps", missing, "--plugins", plugins},
       1,
       "Failed to open RDF document: " + shown + "\n"},
      {"plugin directory",
       {"--pipeline", good, "--steps", kPluginCatalog, "--plugins", missing},
       1,
       "Plugin directory not found: " + shown + "\n"},
      {"port key",
       {"--pipeline", bad_port, "--steps", kPluginCatalog, "--plugins", plugins},
       1,
       "Unknown output port key 'o\\nut' on node 'src'\n"},
      {"option value",
       {"--pipeline", good, "--iterations", "x\n2"},
       2,
       "Invalid value for --iterations: 'x\\n2'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_engine(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    // Compared whole, so a second line or a raw line feed fails the case.
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace qv::test
