// The built engine with a plugin linked against an OpenMP runtime that is not
// the first one the engine would try, while that first one is installed: the
// engine must drive the plugin's runtime, not load the first beside it.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/library.h"
#include "support/pipeline_text.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const std::string kCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/omp_linked.jsonld";

std::string report_pipeline(const std::string& record_path) {
  return pipeline_document(json_array(
      {node_item("report", "qv:test/omp/ReportThreads", {{"path", json_string(record_path)}})}));
}

TEST(OpenMpRuntimeEngine, DrivesTheRuntimeThePluginLinked) {
  ScratchDir scratch;
  const std::string plugins = scratch.file("plugins");
  copy_test_plugin("omp_linked", plugins);
  // The plugin's runtime beside a copy of it under the first name the engine
  // tries, both where the loader finds libraries by name.
  const fs::path runtimes = scratch.path() / "runtimes";
  const fs::path standin(QV_OMP_STANDIN_FILE);
  fs::create_directories(runtimes);
  fs::copy_file(standin, runtimes / standin.filename());
  fs::copy_file(standin, runtimes / platform::openmp_runtime_names().front());

  const std::string record = scratch.file("record.txt");
  const std::string pipeline = scratch.write("p.jsonld", report_pipeline(record));
  ProgramRun run = run_engine({"--pipeline", pipeline, "--steps", kCatalog, "--plugins", plugins,
                               "--engine-threads", "1", "--max-total-threads", "8"},
                              {loader_path_with(runtimes.string())});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The stand-in starts at 77; the step's 3 threads reach it only through the engine.
  EXPECT_EQ(read_file(record), "omp=3\n");
}

// The runtime has the level calls: the deprecated nesting pair, which makes
// LLVM's runtime write to standard error at every call, stays uncalled, in
// every one of many iterations, while the granted count still arrives.
TEST(OpenMpRuntimeEngine, DeprecatedNestingCallsStayUncalled) {
  ScratchDir scratch;
  const std::string plugins = scratch.file("plugins");
  copy_test_plugin("omp_linked", plugins);
  const fs::path runtimes = scratch.path() / "runtimes";
  const fs::path standin(QV_OMP_STANDIN_FILE);
  fs::create_directories(runtimes);
  fs::copy_file(standin, runtimes / standin.filename());

  const std::string record = scratch.file("record.txt");
  const std::string pipeline = scratch.write("p.jsonld", report_pipeline(record));
  ProgramRun run =
      run_engine({"--pipeline", pipeline, "--steps", kCatalog, "--plugins", plugins,
                  "--engine-threads", "1", "--max-total-threads", "8", "--iterations", "50"},
                 {loader_path_with(runtimes.string())});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(record), "omp=3\n");
}

// The plugin built with clang's -fopenmp against LLVM's runtime itself: with
// the nesting calls, that runtime writes three lines to standard error per
// node run.
TEST(OpenMpRuntimeEngine, ClangBuiltPluginRunsQuietly) {
  if (std::string(QV_CLANG_OMP_PLUGIN).empty())
    GTEST_SKIP() << "no clang-built plugin: the Windows build has no LLVM OpenMP runtime";
  ScratchDir scratch;
  const fs::path plugins = scratch.path() / "plugins";
  fs::create_directories(plugins);
  fs::copy_file(QV_CLANG_OMP_PLUGIN, plugins / "omp_linked.so");
  const std::string record = scratch.file("record.txt");
  const std::string pipeline = scratch.write("p.jsonld", report_pipeline(record));
  ProgramRun run =
      run_engine({"--pipeline", pipeline, "--steps", kCatalog, "--plugins", plugins.string(),
                  "--engine-threads", "1", "--max-total-threads", "8", "--iterations", "50"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(record), "omp=3\n");
}

}  // namespace
}  // namespace qv::test
