// The thread budget and every node's thread counts.

#include "executor/thread_budget.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::executor {
namespace {

using catalog::ParallelismModel;

// Checks the two steps that turn options into thread counts: first the budget for the whole run,
// from the options and the hardware thread count, then the threads and reserved units of each plan
// node under such a budget. In the options, 0 means "not set": engine threads fall back to the
// hardware count, or to 1 if that is 0 too, and the total falls back to the engine threads. With
// {2, 0, 6} on 8 hardware threads the total becomes 2, yet the step default stays 6, uncapped at
// this stage.
TEST(ComputeThreadBudget, Cases) {
  const struct {
    ExecutionOptions options;
    std::uint64_t hardware;
    std::uint64_t engine, total, step;
  } cases[] = {
      {{}, 8, 8, 8, 1},
      {{}, 0, 1, 1, 1},
      {{4, 16, 1, true, false}, 8, 4, 16, 1},
      {{0, 3, 0, true, false}, 8, 8, 3, 1},  // total is not capped by engine threads
      {{2, 0, 6, true, false}, 8, 2, 2, 6},
  };
  for (const auto& c : cases) {
    ThreadBudget b = compute_thread_budget(c.options, c.hardware);
    EXPECT_EQ(b.engine_threads, c.engine);
    EXPECT_EQ(b.max_total_threads, c.total);
    EXPECT_EQ(b.default_step_threads, c.step);
  }
  ExecutionOptions flags{0, 0, 1, false, true};
  ThreadBudget b = compute_thread_budget(flags, 2);
  EXPECT_FALSE(b.respect_step_parallelism);
  EXPECT_TRUE(b.deterministic);
}

// An empty optional means the step declares nothing, which the tests keep apart from a declared 0
// or false. The descriptor is filled in first because the node holds it as shared and const.
plan::PlanNode node_with(ParallelismModel model, std::optional<std::int32_t> preferred,
                         std::optional<std::int32_t> max = std::nullopt,
                         std::optional<bool> deterministic = std::nullopt) {
  plan::PlanNode node;
  catalog::StepDescriptor descriptor;
  descriptor.parallelism.model = model;
  descriptor.parallelism.preferred_threads = preferred;
  descriptor.parallelism.max_threads = max;
  descriptor.parallelism.deterministic = deterministic;
  node.descriptor = std::make_shared<const catalog::StepDescriptor>(std::move(descriptor));
  return node;
}

// A positive preferred count replaces the default, a positive maximum lowers it, and the budget's
// total caps it: preferred 16 with maximum 0 gives 8. A BLAS or MKL node with more than one thread
// reserves the whole total, so 4 threads reserve 8 units and nothing runs beside it.
TEST(AssignNodeThreads, Cases) {
  // libgomp comes with the compiler, so an OpenMP runtime is loadable here.
  ASSERT_TRUE(usable(probe_openmp_runtime()));
  const ThreadBudget budget{8, 8, 3, true, false};
  const struct {
    const char* what;
    plan::PlanNode node;
    ThreadBudget budget;
    // Threads are what the step may use; reserved is what it takes out of the total while it runs.
    std::uint64_t threads, reserved;
  } cases[] = {
      {"serial ignores hints", node_with(ParallelismModel::kSerial, 4), budget, 1, 1},
      {"default step threads", node_with(ParallelismModel::kTBB, std::nullopt), budget, 3, 3},
      {"preferred", node_with(ParallelismModel::kTBB, 5), budget, 5, 5},
      {"max below preferred", node_with(ParallelismModel::kExternal, 8, 2), budget, 2, 2},
      {"max 0 ignored, capped at total", node_with(ParallelismModel::kExternal, 16, 0), budget, 8,
       8},
      {"unknown counts as external", node_with(ParallelismModel::kUnknown, 4), budget, 4, 4},
      {"blas runs alone", node_with(ParallelismModel::kBLAS, 4), budget, 4, 8},
      {"mkl runs alone", node_with(ParallelismModel::kMKL, 2), budget, 2, 8},
      {"blas with one thread", node_with(ParallelismModel::kBLAS, 1), budget, 1, 1},
      {"openmp with a runtime", node_with(ParallelismModel::kOpenMP, 4), budget, 4, 4},
      {"flag off", node_with(ParallelismModel::kBLAS, 4), ThreadBudget{8, 8, 3, false, false}, 1,
       1},
      {"deterministic, not declared", node_with(ParallelismModel::kTBB, 4),
       ThreadBudget{8, 8, 1, true, true}, 1, 1},
      {"deterministic, declared", node_with(ParallelismModel::kTBB, 4, std::nullopt, true),
       ThreadBudget{8, 8, 1, true, true}, 4, 4},
      {"preferred 0 keeps default", node_with(ParallelismModel::kTBB, 0), budget, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plan::ExecutionPlan plan;
    plan.nodes.push_back(c.node);
    // Writes its results into the plan's nodes, so each case gets a fresh plan with a copy of its
    // node.
    assign_node_threads(c.budget, plan);
    EXPECT_EQ(plan.nodes[0].step_threads, c.threads);
    EXPECT_EQ(plan.nodes[0].reserved_threads, c.reserved);
  }
}

}  // namespace
}  // namespace qv::executor
