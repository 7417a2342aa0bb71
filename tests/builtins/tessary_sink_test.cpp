// The built-in tessary sink, run directly against the real store library.

#include "builtins/tessary_sink.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "builtins/builtin_steps.h"
#include "builtins/builtins_support.h"
#include "qv/tessary_native.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

// Runs the sink step through run_builtin with the real store library behind it, and checks the
// code, the status text and the files on disk. Nodes with a wrong setup end with code 2 before the
// library is called, while a refusal by the library or a lack of memory ends with code 1. The
// default workspace depends on the current directory, so the fixture moves the whole process into
// a scratch directory for each test and back afterwards.
constexpr const char* kSink = "basic-sinks/TessaryParquetSinkStep";
const std::string kFailurePrefix = "qv_pipeline_engine built-in step failure [store]: ";
// Two array elements make two rows, which is the number the status text has to report.
const std::string kRows = R"([{"temperature":21.5},{"temperature":22.0}])";

struct Outcome {
  std::int32_t code = -1;
  std::string err;
  std::int32_t kind = 0;  // of "status_port"
  std::string status;
};

// Executes the node once with a single JSON input and gathers what the tests compare. The counts
// can be set to 0 to make a declared port point past the slots.
Outcome run_sink(NodeBuilder& b, const std::string& data, std::uint64_t input_count = 1,
                 std::uint64_t output_count = 1) {
  TestAllocator memory;
  StepContext context = memory.context();
  Payload input = text_payload(data, QV_STORAGE_JSON);
  // The slot exists even when output_count is 0, so it can be read after the call.
  Payload output{};
  testing::internal::CaptureStderr();
  Outcome outcome;
  // With a count of 0 the pointer is null as well, so a step that read the input before checking
  // its index would crash here.
  outcome.code = builtins::run_builtin(b.node, &context, input_count ? &input : nullptr,
                                       input_count, &output, output_count);
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.kind = output.storage_kind;
  outcome.status = written_text(output);
  return outcome;
}

// The files the store wrote below a directory.
std::vector<std::filesystem::path> parquet_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  // The directory iterator throws for a missing root. A workspace that was never created simply
  // has no files.
  if (!std::filesystem::exists(root)) return files;
  // The order of the entries is unspecified, so callers use files[0] only after checking that
  // there is exactly one.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().extension() == ".parquet") files.push_back(entry.path());
  return files;
}

struct MisconfigCase {
  const char* name;
  std::function<void(NodeBuilder&)> build;
  const char* data;
  std::uint64_t input_count;
  std::uint64_t output_count;
  const char* message;
};

// The text says "status", but the port looked up is "status_port". An output that is really named
// "status" therefore counts as missing.
const char* const kMissing =
    "missing required built-in sink parameter or port mapping (pipelineId/data/status)";
const char* const kExceed = "resolved built-in sink indices exceed available params/inputs/outputs";
const char* const kEmpty = "pipelineId or data input is empty at execution time";

// Several cases build the same complete node and differ only in the counts or the data text. With
// an input_count of 0 the data index is out of range, while with a count of 1 and empty text it is
// the value that fails.
const MisconfigCase kMisconfigCases[] = {
    {"no pipelineId", [](NodeBuilder& b) { b.input("data").output("status_port"); }, "{}", 1, 1,
     kMissing},
    {"no data input",
     [](NodeBuilder& b) { b.param("pipelineId", "p").input("in").output("status_port"); }, "{}", 1,
     1, kMissing},
    {"no status output",
     [](NodeBuilder& b) { b.param("pipelineId", "p").input("data").output("status"); }, "{}", 1, 1,
     kMissing},
    {"pipelineId beyond the values",
     [](NodeBuilder& b) { b.declared_only("pipelineId").input("data").output("status_port"); },
     "{}", 1, 1, kExceed},
    {"data beyond the input slots",
     [](NodeBuilder& b) { b.param("pipelineId", "p").input("data").output("status_port"); }, "{}",
     0, 1, kExceed},
    {"status beyond the output slots",
     [](NodeBuilder& b) { b.param("pipelineId", "p").input("data").output("status_port"); }, "{}",
     1, 0, kExceed},
    {"empty pipelineId",
     [](NodeBuilder& b) { b.param("pipelineId", "").input("data").output("status_port"); }, "{}", 1,
     1, kEmpty},
    {"empty data",
     [](NodeBuilder& b) { b.param("pipelineId", "p").input("data").output("status_port"); }, "", 1,
     1, kEmpty},
};

class TessarySink : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Set when the fixture is constructed, before SetUp changes the directory, so it holds the
  // original one.
  std::filesystem::path saved_cwd = std::filesystem::current_path();
  // The default workspace is relative to the current directory.
  void SetUp() override { std::filesystem::current_path(dir.path()); }
  // TearDown runs before the members are destroyed, so the process has already left the scratch
  // directory when dir goes away.
  void TearDown() override { std::filesystem::current_path(saved_cwd); }
};

TEST_F(TessarySink, MisconfiguredNodesFailWithCodeTwoBeforeTheLibrary) {
  for (const MisconfigCase& c : kMisconfigCases) {
    SCOPED_TRACE(c.name);
    NodeBuilder b("store", kSink);
    c.build(b);
    Outcome outcome = run_sink(b, c.data, c.input_count, c.output_count);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.err, kFailurePrefix + c.message + "\n");
  }
  // The library creates the workspace on every call it gets.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "workspace"));
}

TEST_F(TessarySink, WritesBelowTheNormalisedWorkspaceAndReportsTheStatus) {
  NodeBuilder b("store", kSink);
  // The path reduces to ws/store by its text alone: "." and the doubled slash vanish, and ".."
  // cancels "tmp". The last check confirms that "tmp" was not created on the way.
  b.param("pipelineId", "demo")
      .param("pipelineLabel", "Demo line")
      .param("workspaceRoot", dir.file("ws/./tmp/../store//"))
      .input("https://w3id.org/qv/qv#data")
      .output("https://w3id.org/qv/qv#status_port");
  Outcome outcome = run_sink(b, kRows);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.kind, QV_STORAGE_STRING);
  // The pipeline id becomes a directory of its own below the workspace.
  auto files = parquet_files(dir.path() / "ws" / "store" / "demo");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(outcome.status, "wrote 2 rows to '" + files[0].string() + "'");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ws" / "tmp"));
}

TEST_F(TessarySink, MissingOrEmptyWorkspaceMeansWorkspaceBelowTheCurrentDirectory) {
  NodeBuilder undeclared("store", kSink);
  // The two nodes share one default workspace, so they use different ids to keep their files
  // apart.
  undeclared.param("pipelineId", "a").input("data").output("status_port");
  ASSERT_EQ(run_sink(undeclared, kRows).code, 0);
  NodeBuilder empty("store", kSink);
  empty.param("pipelineId", "b").param("workspaceRoot", "").input("data").output("status_port");
  Outcome outcome = run_sink(empty, kRows);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  // Taken from current_path(), since that is what a relative workspace is resolved against;
  // dir.path() might spell the same directory differently.
  const std::filesystem::path root = std::filesystem::current_path() / "workspace";
  EXPECT_EQ(parquet_files(root / "a").size(), 1u);
  auto files = parquet_files(root / "b");
  ASSERT_EQ(files.size(), 1u);
  // The status names the file by the absolute path the store was given,
  // though Windows may name the existing directories by their short forms
  // (which Wine does not keep unique): compared by the part below the
  // workspace.
  const std::string prefix = "wrote 2 rows to '";
  ASSERT_TRUE(outcome.status.starts_with(prefix) && outcome.status.ends_with("'"))
      << outcome.status;
  // Cuts off the leading text and, with the extra 1, the closing quote, which leaves the bare
  // path.
  const std::filesystem::path written =
      outcome.status.substr(prefix.size(), outcome.status.size() - prefix.size() - 1);
  EXPECT_TRUE(written.is_absolute()) << outcome.status;
  // This is the id directory and the file name, such as b/x.parquet. make_preferred turns its
  // separators into the platform's own, so that the comparison of endings also works on Windows.
  std::filesystem::path below = files[0].lexically_relative(root);
  EXPECT_TRUE(written.string().ends_with(below.make_preferred().string())) << outcome.status;
}

TEST_F(TessarySink, ObjectWithoutMembersSucceedsWithTheLibrarysStatus) {
  NodeBuilder b("store", kSink);
  b.param("pipelineId", "demo").input("data").output("status_port");
  // "{}" is not empty text, so it passes the sink's own check, and the library treats an object
  // without members as a success.
  Outcome outcome = run_sink(b, "{}");
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.status, "wrote 0 rows: the data has no members, no file written");
}

// What the library itself says about a request, for comparing failure lines.
std::string library_error(const std::string& workspace, const std::string& pipeline_id,
                          const std::string& data) {
  TessaryWriteRequest request{workspace.c_str(), pipeline_id.c_str(), nullptr,
                              TESSARY_LAYOUT_VERSION, 0};
  auto result = std::make_unique<TessaryWriteResult>();
  // The call returns 0 even for a request it refuses. The refusal is found only in the error text
  // of the result.
  EXPECT_EQ(qv_tessary_write_demo_measurements_run(&request, data.c_str(), result.get()), 0);
  return result->error;
}

struct RefusedCase {
  const char* pipeline_id;
  const char* data;
};

// Two ids that are not plain directory names and two data texts. "42" is valid JSON, yet it is
// refused like the text that is not JSON at all.
const RefusedCase kRefusedCases[] = {
    {"../x", R"({"a":1})"},
    {"a/b", R"({"a":1})"},
    {"demo", "not json"},
    {"demo", "42"},
};

TEST_F(TessarySink, LibraryRefusalFailsWithItsErrorText) {
  const std::string workspace = dir.file("ws");
  for (const RefusedCase& c : kRefusedCases) {
    SCOPED_TRACE(std::string(c.pipeline_id) + " " + c.data);
    NodeBuilder b("store", kSink);
    b.param("pipelineId", c.pipeline_id)
        .param("workspaceRoot", workspace)
        .input("data")
        .output("status_port");
    Outcome outcome = run_sink(b, c.data);
    EXPECT_EQ(outcome.code, 1);
    // The library is asked again with the same values, so the test follows its wording instead of
    // holding a copy of it.
    const std::string error = library_error(workspace, c.pipeline_id, c.data);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(outcome.err, kFailurePrefix + "tessary sink write failed: " + error + "\n");
  }
  // Neither the sink nor the direct calls may leave a file behind for a refused request.
  EXPECT_TRUE(parquet_files(workspace).empty());
}

TEST_F(TessarySink, NoMemoryForTheStatusFailsWithoutALine) {
  NodeBuilder b("store", kSink);
  b.param("pipelineId", "demo").input("data").output("status_port");
  TestAllocator memory;
  memory.fail = true;
  StepContext context = memory.context();
  Payload input = text_payload(kRows, QV_STORAGE_JSON);
  Payload output{};
  testing::internal::CaptureStderr();
  // Code 1 is also what a library refusal gives, but that comes with a failure line. Here the code
  // is the only sign of the problem.
  EXPECT_EQ(builtins::run_builtin(b.node, &context, &input, 1, &output, 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qv::test
