// What an iteration does when the system refuses it something: a worker
// thread, or memory for the scheduler's own bookkeeping. The iteration fails
// with a message (or carries on with the threads it got) and the engine is
// none the worse for the next iteration: no abort, no leak, no variable left
// changed.

#include "executor/fault_injection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "executor/executor_test_support.h"
#include "executor/runtime_storage.h"
#include "executor/scheduler.h"
#include "platform/env.h"
#include "support/pipeline_text.h"
#include "support/text_patterns.h"

namespace qv::test {
namespace {

using executor::ExecutionOptions;
using executor::FaultPlan;
using executor::FaultSite;

// Engine threads, total units; the steps' own hints are honoured.
ExecutionOptions threads(std::uint64_t engine, std::uint64_t total) {
  return ExecutionOptions{engine, total, 1, true, false};
}

TestNode node(const std::string& id, const std::string& step,
              std::map<std::string, std::string> extra = {}) {
  extra["tag"] = json_string(id);
  return {id, step, extra};
}

// Clears the plan however a test ends.
struct FaultPlanScope {
  explicit FaultPlanScope(FaultPlan plan) { executor::set_fault_plan(plan); }
  ~FaultPlanScope() { executor::set_fault_plan(std::nullopt); }
};

const char* const kThreadVariables[] = {"OMP_NUM_THREADS", "OMP_DYNAMIC", "MKL_NUM_THREADS",
                                        "MKL_DYNAMIC", "OPENBLAS_NUM_THREADS"};

std::vector<std::optional<std::string>> thread_variables() {
  std::vector<std::optional<std::string>> values;
  for (const char* name : kThreadVariables) values.push_back(platform::get_env(name));
  return values;
}

struct ThreadCase {
  const char* name;
  std::uint64_t workers;
  int nth;    // the first thread start refused
  int times;  // starts refused from there on
  bool ok;
};

const ThreadCase kThreadCases[] = {
    {"first of four refused", 4, 1, 1, true},     {"last of four refused", 4, 4, 1, true},
    {"all but the first refused", 4, 2, 3, true}, {"every thread refused", 4, 1, 4, false},
    {"the only thread refused", 1, 1, 1, false},
};

TEST(ThreadStartRefused, CarriesOnWithTheThreadsThatStarted) {
  const std::string refused =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  for (const ThreadCase& c : kThreadCases) {
    SCOPED_TRACE(c.name);
    ExecFixture fx;
    auto plan = fx.build({node("a", "Emit"), node("b", "Emit"), node("c", "Emit"),
                          node("d", "Record"), node("e", "Record")},
                         {{"a", "out", "d", "in", ""}, {"b", "out", "e", "in", ""}});
    ASSERT_TRUE(plan) << plan.error();
    executor::RuntimeStorage storage;
    {
      FaultPlanScope faults({FaultSite::kThreadStart, c.nth, c.times});
      auto result = executor::run_plan_iteration(*plan, threads(c.workers, c.workers), storage);
      EXPECT_EQ(result.ok, c.ok) << result.error;
      if (c.ok) {
        EXPECT_EQ(with_prefix(fx.records(), "leave ").size(), 5u);
      } else {
        EXPECT_EQ(result.error, "Execution failed: no worker thread could be started: " + refused);
        EXPECT_EQ(with_prefix(fx.records(), "enter ").size(), 0u);
      }
    }
    // Threads come back: the next iteration runs in full.
    auto next = executor::run_plan_iteration(*plan, threads(c.workers, c.workers), storage);
    EXPECT_TRUE(next.ok) << next.error;
  }
}

TEST(ThreadStartRefused, NodesShareTheOneThreadLeft) {
  ExecFixture fx;
  std::vector<TestNode> nodes;
  for (const char* id : {"a", "b", "c", "d"})
    nodes.push_back(node(id, "Emit", {{"sleep_ms", "50"}}));
  auto plan = fx.build(nodes, {});
  ASSERT_TRUE(plan) << plan.error();
  executor::RuntimeStorage storage;
  FaultPlanScope faults({FaultSite::kThreadStart, 2, 3});
  auto result = executor::run_plan_iteration(*plan, threads(4, 4), storage);
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<std::string> entered = with_prefix(fx.records(), "enter ");
  ASSERT_EQ(entered.size(), 4u);
  for (const std::string& line : entered)
    EXPECT_NE(line.find(" active=1 "), std::string::npos) << line;
}

// A plan with multi-input ports (rendered and delivered to) and a node that
// runs alone with thread variables of its own.
std::expected<plan::ExecutionPlan, std::string> plan_with_every_kind_of_allocation(
    ExecFixture& fx) {
  return fx.build({node("e1", "Emit"), node("e2", "Emit"), node("e3", "Emit"), node("r1", "Record"),
                   node("r2", "Record"), node("h", "Heavy")},
                  {{"e1", "out", "r1", "in", ""},
                   {"e2", "out", "r1", "many", "x"},
                   {"e3", "out", "r2", "many", "y"},
                   {"r1", "out", "h", "in", ""}});
}

// Makes every allocation the scheduler and the node tasks check fail in turn,
// the first, then the second, ..., until an iteration runs in full. Every
// failed iteration must fail with a message and leave no thread variable
// changed; the next iteration must run. Returns the messages.
std::set<std::string> fail_each_allocation_in_turn(plan::ExecutionPlan& plan,
                                                   const ExecutionOptions& options) {
  executor::RuntimeStorage storage;
  const auto variables_before = thread_variables();
  const std::string expected = "Execution failed( for node (e2|e3|r1|r2|h))?: out of memory";
  std::set<std::string> messages;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    if (k == 1000) {
      ADD_FAILURE() << "the checks never ran out";
      break;
    }
    executor::IterationResult result;
    int checks = 0;
    {
      FaultPlanScope faults({FaultSite::kAllocation, k, 1});
      result = executor::run_plan_iteration(plan, options, storage);
      checks = executor::fault_check_count(FaultSite::kAllocation);
    }
    EXPECT_EQ(thread_variables(), variables_before);
    if (checks < k) {  // nothing failed: the iteration ran in full
      EXPECT_TRUE(result.ok) << result.error;
      break;
    }
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(match_whole(result.error, expected)) << result.error;
    messages.insert(result.error);
  }
  auto last = executor::run_plan_iteration(plan, options, storage);
  EXPECT_TRUE(last.ok) << last.error;
  return messages;
}

TEST(AllocationRefused, EachFailsTheIterationWithAMessage) {
  ExecFixture fx;
  auto plan = plan_with_every_kind_of_allocation(fx);
  ASSERT_TRUE(plan) << plan.error();
  // One worker runs the nodes in one order, so every check is reached.
  const std::set<std::string> messages = fail_each_allocation_in_turn(*plan, threads(1, 4));
  // The scheduler's own failures, a node's, and one inside a step scope.
  EXPECT_TRUE(messages.count("Execution failed: out of memory"));
  EXPECT_TRUE(messages.count("Execution failed for node e2: out of memory"));
  EXPECT_TRUE(messages.count("Execution failed for node r1: out of memory"));
  EXPECT_TRUE(messages.count("Execution failed for node h: out of memory"));
}

TEST(AllocationRefused, EachFailsTheIterationWithAMessageOnFourWorkers) {
  ExecFixture fx;
  auto plan = plan_with_every_kind_of_allocation(fx);
  ASSERT_TRUE(plan) << plan.error();
  // Hand-overs between workers add checks of their own; their order varies.
  EXPECT_FALSE(fail_each_allocation_in_turn(*plan, threads(4, 4)).empty());
}

TEST(StopRequestInAnIteration, NoNodeStartsOnceItIsSet) {
  ExecFixture fx;
  auto plan = fx.build({node("slow", "Emit", {{"sleep_ms", "300"}}), node("next", "Record")},
                       {{"slow", "out", "next", "in", ""}});
  ASSERT_TRUE(plan) << plan.error();
  executor::RuntimeStorage storage;

  const std::atomic<bool> already{true};
  auto before = executor::run_plan_iteration(*plan, threads(2, 2), storage, &already);
  EXPECT_FALSE(before.ok);
  EXPECT_TRUE(before.stopped);
  EXPECT_EQ(with_prefix(fx.records(), "enter ").size(), 0u);

  std::atomic<bool> stop{false};
  std::thread requester([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (with_prefix(fx.records(), "enter slow").empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  auto during = executor::run_plan_iteration(*plan, threads(2, 2), storage, &stop);
  requester.join();
  EXPECT_FALSE(during.ok);
  EXPECT_TRUE(during.stopped);
  EXPECT_EQ(during.error, "Execution stopped before every node ran");
  EXPECT_EQ(with_prefix(fx.records(), "leave slow").size(), 1u);  // it finished
  EXPECT_EQ(with_prefix(fx.records(), "enter next").size(), 0u);
}

struct StopCase {
  const char* name;
  std::vector<TestNode> nodes;
  std::vector<TestEdge> edges;
  std::uint64_t workers;
  bool stopped;        // whether a node was left out
  std::size_t leaves;  // nodes that ran
};

// The request comes while "slow" runs. Whatever was queued behind it or made
// ready by it is left out, and the iteration still comes to its end; a
// request that leaves nothing out does not undo a complete iteration.
TEST(StopRequestInAnIteration, WaitingNodesAreLeftOut) {
  const TestNode slow = node("slow", "Emit", {{"sleep_ms", "300"}});
  const StopCase cases[] = {
      {"several nodes made ready by the running one",
       {slow, node("n1", "Record"), node("n2", "Record"), node("n3", "Record")},
       {{"slow", "out", "n1", "in", ""},
        {"slow", "out", "n2", "in", ""},
        {"slow", "out", "n3", "in", ""}},
       2,
       true,
       1},
      {"nodes queued for the only worker",
       {slow, node("w1", "Emit"), node("w2", "Emit")},
       {},
       1,
       true,
       1},
      {"the running node is the last", {node("a", "Emit"), slow}, {}, 1, false, 2},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExecFixture fx;
    auto plan = fx.build(c.nodes, c.edges);
    ASSERT_TRUE(plan) << plan.error();
    executor::RuntimeStorage storage;
    std::atomic<bool> stop{false};
    std::thread requester([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (with_prefix(fx.records(), "enter slow").empty() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop = true;
    });
    auto result =
        executor::run_plan_iteration(*plan, threads(c.workers, c.workers), storage, &stop);
    requester.join();
    EXPECT_EQ(result.ok, !c.stopped) << result.error;
    EXPECT_EQ(result.stopped, c.stopped);
    EXPECT_EQ(with_prefix(fx.records(), "enter ").size(), c.leaves);
    EXPECT_EQ(with_prefix(fx.records(), "leave ").size(), c.leaves);
  }
}

}  // namespace
}  // namespace qv::test
