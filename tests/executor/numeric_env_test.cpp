// The thread variables of numeric libraries and the OpenMP runtime, as steps
// see them from inside their calls and as the process has them afterwards.

#include "executor/numeric_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "executor/executor_test_support.h"
#include "platform/env.h"
#include "platform/library.h"
#include "support/pipeline_text.h"

namespace qv::test {
namespace {

using executor::ExecutionOptions;

// The variables an iteration scope must set, whatever the process had. The two placement
// variables, OMP_PROC_BIND and OMP_PLACES, are left out because they are pinned only in
// deterministic runs.
const char* const kPinned[] = {"OMP_NUM_THREADS",      "OMP_DYNAMIC",
                               "MKL_NUM_THREADS",      "MKL_DYNAMIC",
                               "OPENBLAS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS",
                               "NUMEXPR_NUM_THREADS"};

// Sets the variables as given (nullopt removes) and puts them back afterwards.
class EnvironmentGuard {
 public:
  // Each old value is read before the new one is set. Name a variable once only: values go back in
  // list order, so a second entry would put back the value the first one set.
  explicit EnvironmentGuard(
      std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      saved_.emplace_back(name, platform::get_env(name));
      platform::set_env(name, value);
    }
  }
  ~EnvironmentGuard() {
    for (auto& [name, value] : saved_) platform::set_env(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The guard gives one variable of each kind, unset, empty and with a value, since an empty
// variable must come back as empty and not be removed.
TEST(IterationEnvScope, PinsThenRestoresAbsentAndEmptyValues) {
  EnvironmentGuard guard({{"OMP_NUM_THREADS", std::nullopt},
                          {"MKL_NUM_THREADS", ""},
                          {"OPENBLAS_NUM_THREADS", "6"},
                          {"OMP_PROC_BIND", "spread"},
                          {"OMP_PLACES", std::nullopt}});
  // The second pass starts from what the first one put back, so a value lost in closing would show
  // there too.
  for (bool deterministic : {false, true}) {
    SCOPED_TRACE(deterministic);
    // The budget is made of fours, yet the libraries are pinned to 1: the iteration scope sets the
    // floor, and a step scope raises it for its own node.
    executor::ThreadBudget budget{4, 4, 1, true, deterministic};
    executor::IterationEnvScope scope = executor::open_iteration_env_scope(budget);
    for (const char* name : kPinned) EXPECT_NE(platform::get_env(name), std::nullopt) << name;
    EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "1");
    EXPECT_EQ(platform::get_env("OMP_DYNAMIC"), "FALSE");
    // Without deterministic the placement stays as the guard set it: "spread" is kept and
    // OMP_PLACES stays unset.
    EXPECT_EQ(platform::get_env("OMP_PROC_BIND"), deterministic ? "TRUE" : "spread");
    EXPECT_EQ(platform::get_env("OMP_PLACES"),
              deterministic ? std::optional<std::string>("cores") : std::nullopt);
    executor::close_env_scope(scope);
    EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), std::nullopt);
    EXPECT_EQ(platform::get_env("MKL_NUM_THREADS"), "");
    EXPECT_EQ(platform::get_env("OPENBLAS_NUM_THREADS"), "6");
    EXPECT_EQ(platform::get_env("OMP_PROC_BIND"), "spread");
    EXPECT_EQ(platform::get_env("OMP_PLACES"), std::nullopt);
  }
}

// Finds the first record of the node entering. The space after the id keeps "h" from matching a
// node called "h2"; without a match the result is empty.
std::string entered(const std::vector<std::string>& records, const std::string& id) {
  for (const std::string& line : records)
    if (line.rfind("enter " + id + " ", 0) == 0) return line;
  return "";
}

// What the step saw from " omp=" on; a BLAS step's OpenMP count is the
// runtime's own (the engine sets per-thread counts for OpenMP steps only).
std::string env_part(const std::string& line) {
  // Goes by the node id, not the step: the cases below give the id h to Heavy nodes only. The line
  // must hold the part looked for, since substr throws std::out_of_range when find returns npos.
  if (line.rfind("enter h ", 0) == 0) return line.substr(line.find(" env="));
  return line.substr(line.find(" omp="));
}

TEST(StepEnvScope, NodesSeeTheirGrantedCounts) {
  EnvironmentGuard guard({{"OMP_NUM_THREADS", std::nullopt},
                          {"MKL_NUM_THREADS", ""},
                          {"OMP_PROC_BIND", std::nullopt},
                          {"OMP_PLACES", std::nullopt}});
  // The options read engine threads, total units, a 1 that no case varies, whether the steps'
  // hints count, and deterministic. So {4, 4, 1, true, false} grants Heavy 4 threads, and turning
  // the hints off or deterministic on brings it down to 1.
  const struct {
    const char* what;
    TestNode node;
    ExecutionOptions options;
    const char* seen;  // from " omp=" on
  } cases[] = {
      {"BLAS node alone with 4 threads",
       {"h", "Heavy", {{"tag", "\"h\""}}},
       {4, 4, 1, true, false},
       " env=OMP_NUM_THREADS:4,OMP_DYNAMIC:FALSE,MKL_NUM_THREADS:4,MKL_DYNAMIC:FALSE,"
       "OPENBLAS_NUM_THREADS:4,VECLIB_MAXIMUM_THREADS:4,NUMEXPR_NUM_THREADS:4,"
       "OMP_PROC_BIND:<unset>,OMP_PLACES:<unset>,"},
      {"hints ignored",
       {"h", "Heavy", {{"tag", "\"h\""}}},
       {4, 4, 1, false, false},
       " env=OMP_NUM_THREADS:1,OMP_DYNAMIC:FALSE,MKL_NUM_THREADS:1,MKL_DYNAMIC:FALSE,"
       "OPENBLAS_NUM_THREADS:1,VECLIB_MAXIMUM_THREADS:1,NUMEXPR_NUM_THREADS:1,"
       "OMP_PROC_BIND:<unset>,OMP_PLACES:<unset>,"},
      // An OpenMP node gets its count on its own thread; the variables stay pinned.
      {"OpenMP node",
       {"t", "Team", {{"tag", "\"t\""}}},
       {4, 4, 1, true, false},
       " omp=2 env=OMP_NUM_THREADS:1,OMP_DYNAMIC:FALSE,MKL_NUM_THREADS:1,MKL_DYNAMIC:FALSE,"
       "OPENBLAS_NUM_THREADS:1,VECLIB_MAXIMUM_THREADS:1,NUMEXPR_NUM_THREADS:1,"
       "OMP_PROC_BIND:<unset>,OMP_PLACES:<unset>,"},
      {"OpenMP node, hints off: one thread",
       {"t", "Team", {{"tag", "\"t\""}}},
       {4, 4, 1, false, false},
       " omp=1 env=OMP_NUM_THREADS:1,OMP_DYNAMIC:FALSE,MKL_NUM_THREADS:1,MKL_DYNAMIC:FALSE,"
       "OPENBLAS_NUM_THREADS:1,VECLIB_MAXIMUM_THREADS:1,NUMEXPR_NUM_THREADS:1,"
       "OMP_PROC_BIND:<unset>,OMP_PLACES:<unset>,"},
      {"deterministic pins places too",
       {"h", "Heavy", {{"tag", "\"h\""}}},
       {4, 4, 1, true, true},
       " env=OMP_NUM_THREADS:1,OMP_DYNAMIC:FALSE,MKL_NUM_THREADS:1,MKL_DYNAMIC:FALSE,"
       "OPENBLAS_NUM_THREADS:1,VECLIB_MAXIMUM_THREADS:1,NUMEXPR_NUM_THREADS:1,"
       "OMP_PROC_BIND:TRUE,OMP_PLACES:cores,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecFixture fx;
    auto result = fx.run({c.node}, {}, c.options);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(env_part(entered(fx.records(), c.node.id)), c.seen);
    EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), std::nullopt);
    EXPECT_EQ(platform::get_env("MKL_NUM_THREADS"), "");
    EXPECT_EQ(platform::get_env("OMP_PROC_BIND"), std::nullopt);
  }
}

// An external node learns its thread count from the context alone. No iteration scope is open
// here, so OMP_NUM_THREADS must keep the guard's 3; a 1 or a 4 would mean that a scope had written
// to it.
TEST(StepEnvScope, ExternalNodeAloneChangesOnlyPlacement) {
  const executor::ThreadBudget budget{4, 4, 1, true, true};
  plan::PlanNode node;
  catalog::StepDescriptor descriptor;
  descriptor.parallelism.model = catalog::ParallelismModel::kExternal;
  node.descriptor = std::make_shared<const catalog::StepDescriptor>(std::move(descriptor));
  // The node reserves as many threads as the budget has, so it runs alone, and the process-wide
  // placement variables can be changed for it.
  node.step_threads = 4;
  node.reserved_threads = 4;
  EnvironmentGuard guard({{"OMP_NUM_THREADS", "3"}, {"OMP_PROC_BIND", std::nullopt}});
  StepContext context{nullptr, nullptr};
  executor::StepEnvScope scope;
  executor::open_step_env_scope(budget, node, context, scope);
  ASSERT_NE(context.thread_info, nullptr);
  EXPECT_EQ(context.thread_info->threads, 4u);
  EXPECT_EQ(context.thread_info->deterministic, 1u);
  EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "3");
  EXPECT_EQ(platform::get_env("OMP_PROC_BIND"), "TRUE");
  EXPECT_EQ(platform::get_env("OMP_PLACES"), "cores");
  executor::close_env_scope(scope);
  EXPECT_EQ(platform::get_env("OMP_PROC_BIND"), std::nullopt);
  EXPECT_EQ(platform::get_env("OMP_PLACES"), std::nullopt);
}

// An exception that unwinds past a scope (no memory for a delivery, say)
// must not leave the process's variables changed for every later step.
TEST(EnvScopes, UnwindingPutsTheVariablesBack) {
  EnvironmentGuard guard({{"OMP_NUM_THREADS", "3"}, {"MKL_NUM_THREADS", std::nullopt}});
  const executor::ThreadBudget budget{4, 4, 1, true, false};
  plan::PlanNode node;
  catalog::StepDescriptor descriptor;
  descriptor.parallelism.model = catalog::ParallelismModel::kBLAS;
  node.descriptor = std::make_shared<const catalog::StepDescriptor>(std::move(descriptor));
  node.step_threads = 4;
  node.reserved_threads = 4;
  try {
    executor::IterationEnvScope iteration = executor::open_iteration_env_scope(budget);
    EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "1");
    StepContext context{nullptr, nullptr};
    // Declared after the iteration scope and so destroyed before it: OMP_NUM_THREADS goes 3, 1, 4
    // on the way in and 4, 1, 3 on the way out. The reverse order would leave the iteration's 1
    // behind.
    executor::StepEnvScope step;
    executor::open_step_env_scope(budget, node, context, step);
    EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "4");
    EXPECT_EQ(platform::get_env("MKL_NUM_THREADS"), "4");
    // Neither scope is closed by hand, so only their destructors can put the values back.
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "3");
  EXPECT_EQ(platform::get_env("MKL_NUM_THREADS"), std::nullopt);
  // The step scope held the environment lock while it ran alone; it is free.
  std::thread other([] { EXPECT_TRUE(platform::lock_environment().owns_lock()); });
  other.join();
}

using ThreadsFn = int (*)();

// The running OpenBLAS is told its count for the call, and gets its own back.
TEST(StepEnvScope, RunningBlasLibraryGetsTheGrantedCount) {
  QV_SKIP_ON_WINDOWS("no OpenBLAS is packaged for Windows to build the BLAS test plugin");
  ExecFixture fx;
  copy_test_plugin("exec_blas", fx.plugin_dir());
  fx.scratch().write("exec_blas.jsonld", read_file(std::string(QV_TEST_SOURCE_DIR) +
                                                   "/plugins/test_plugins/exec_blas.jsonld"));
  const std::string pipeline =
      pipeline_document(json_array({node_item("p", "qv:test/blas/Product")}), "[]",
                        {R"("@id": "urn:blas")", steps_header("exec_blas.jsonld")});
  const std::string path = fx.scratch().write("blas.jsonld", pipeline);
  for (const char* total : {"4", "1"}) {
    SCOPED_TRACE(total);
    // The record file would otherwise still hold the line of the first pass, and the comparison
    // below wants exactly one.
    std::remove(fx.record_path().c_str());
    // Runs in a process of its own, so this run does not load OpenBLAS into the test program,
    // where the next test needs it absent.
    ProgramRun run = test::run_engine(
        {"--pipeline", path, "--plugins", fx.plugin_dir(), "--max-total-threads", total},
        {{"QV_EXEC_RECORD", fx.record_path()}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A total of 4 grants the step 2 threads and a total of 1 grants it 1. The count the library
    // runs with must equal the grant, and the product must not change with it.
    const std::string expected = std::string(total) == "4" ? "blas threads=2 granted=2 dot=32"
                                                           : "blas threads=1 granted=1 dot=32";
    EXPECT_EQ(fx.records(), std::vector<std::string>{expected});
  }
}

// The running BLAS libraries are looked up again once a library has been
// loaded: one that a step loads during an iteration is held to one thread in
// the next. The library stays loaded for the rest of the test program.
TEST(IterationEnvScope, BlasLibraryLoadedAfterAnIterationIsPinnedInTheNext) {
  QV_SKIP_ON_WINDOWS("no OpenBLAS is packaged for Windows to build the BLAS test plugin");
  // A library loaded already would be counted in the first scope too, and the count could not
  // grow.
  if (platform::find_loaded_library("libopenblas.so.0")) GTEST_SKIP() << "OpenBLAS already loaded";
  const executor::ThreadBudget budget;
  executor::IterationEnvScope before = executor::open_iteration_env_scope(budget);
  const std::size_t running_before = before.blas.size();
  executor::close_env_scope(before);

  auto plugin = platform::open_library(std::string(QV_TEST_PLUGIN_DIR) + "/exec_blas.so");
  ASSERT_TRUE(plugin.has_value()) << plugin.error();
  // The lookup happens on opening, so it takes a second scope to see the library that came with
  // the plugin.
  executor::IterationEnvScope after = executor::open_iteration_env_scope(budget);
  EXPECT_GT(after.blas.size(), running_before);
  executor::close_env_scope(after);
}

}  // namespace
}  // namespace qv::test
