// Plans that plan building never produces, built by hand: the executor must
// still end every iteration with a clear result instead of calling a null
// entry point or waiting for ever.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "executor/runtime_storage.h"
#include "executor/scheduler.h"
#include "plan/node_call.h"

namespace qv::executor {
namespace {

std::atomic<int> calls{0};

std::int32_t counting_call(StepContext* context, const Payload*, std::uint64_t, const Payload*,
                           std::uint64_t, Payload* outputs, std::uint64_t output_count) {
  ++calls;
  // Output bytes from the iteration's allocator, as steps are told to.
  void* block = context->allocator->alloc(16, context->allocator->user);
  if (block == nullptr) return 1;
  if (output_count > 0) outputs[0] = Payload{QV_STORAGE_STRING, 0, block, 16};
  return 0;
}

plan::PlanNode node(const char* id, const StepVTable* vtable) {
  plan::PlanNode n;
  n.id = id;
  n.step_iri = std::string("urn:test:") + id;
  n.vtable = vtable;
  catalog::StepDescriptor descriptor;
  descriptor.inputs.resize(1);
  descriptor.outputs.resize(1);
  n.descriptor = std::make_shared<const catalog::StepDescriptor>(std::move(descriptor));
  return n;
}

void connect(plan::ExecutionPlan& plan, std::int32_t from, std::int32_t to) {
  plan::PlanEdge edge;
  edge.index = plan.edges.size();
  edge.source_node_index = from;
  edge.source_port_index = 0;
  edge.target_node_index = to;
  edge.target_port_index = 0;
  plan.nodes[from].out_edges.push_back(static_cast<std::int32_t>(edge.index));
  plan.nodes[to].in_edges.push_back(static_cast<std::int32_t>(edge.index));
  plan.edges.push_back(edge);
}

TEST(HandBuiltPlan, EmptyPlanSucceeds) {
  plan::ExecutionPlan plan;
  RuntimeStorage storage;
  IterationResult result = run_plan_iteration(plan, {}, storage);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.error, "");
}

TEST(HandBuiltPlan, MissingEntryPointsFailTheNode) {
  const StepVTable no_call{nullptr, "sig", nullptr, nullptr};
  for (const StepVTable* vtable : {static_cast<const StepVTable*>(nullptr), &no_call}) {
    plan::ExecutionPlan plan;
    plan.nodes.push_back(node("broken", vtable));
    RuntimeStorage storage;
    IterationResult result = run_plan_iteration(plan, {}, storage);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Execution failed for node broken");
  }
}

TEST(HandBuiltPlan, CycleEndsAsStalled) {
  const StepVTable vtable{nullptr, "sig", counting_call, nullptr};
  plan::ExecutionPlan plan;
  plan.nodes = {node("a", &vtable), node("b", &vtable), node("root", &vtable)};
  connect(plan, 0, 1);
  connect(plan, 1, 0);
  calls = 0;
  RuntimeStorage storage;
  IterationResult result = run_plan_iteration(plan, {}, storage);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Execution stalled");
  EXPECT_EQ(calls, 1);  // only the root could run
}

TEST(HandBuiltPlan, OutOfRangeEdgesAreSkipped) {
  const StepVTable vtable{nullptr, "sig", counting_call, nullptr};
  plan::ExecutionPlan plan;
  plan.nodes = {node("a", &vtable), node("b", &vtable)};
  connect(plan, 0, 1);
  plan.edges[0].target_port_index = 5;  // not a port of b: b does not wait for it
  plan.nodes[0].out_edges.push_back(42);
  calls = 0;
  RuntimeStorage storage;
  IterationResult result = run_plan_iteration(plan, {}, storage);
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(calls, 2);
}

TEST(HandBuiltPlan, IterationMemoryLivesUntilTheNextIteration) {
  const StepVTable vtable{nullptr, "sig", counting_call, nullptr};
  plan::ExecutionPlan plan;
  plan.nodes = {node("a", &vtable), node("b", &vtable)};
  RuntimeStorage storage;
  ASSERT_TRUE(run_plan_iteration(plan, {}, storage).ok);
  EXPECT_EQ(storage.blocks.size(), 2u);  // still there for whoever reads outputs
  ASSERT_TRUE(run_plan_iteration(plan, {}, storage).ok);
  EXPECT_EQ(storage.blocks.size(), 2u);  // the first iteration's blocks were freed
}

// The order in which nodes ran, by id; each node also passes on what it
// received, so that a delivery to the wrong slot shows.
std::vector<std::string> ran;
std::int32_t ordered_call(StepContext* context, const Payload*, std::uint64_t,
                          const Payload* inputs, std::uint64_t input_count, Payload* outputs,
                          std::uint64_t output_count) {
  const std::string& id = plan::node_of(context).id;
  std::string seen = id;
  if (input_count > 0 && inputs[0].data != nullptr)
    seen += "<" + std::string(static_cast<const char*>(inputs[0].data), inputs[0].size);
  ran.push_back(seen);
  void* block = context->allocator->alloc(id.size(), context->allocator->user);
  if (block == nullptr) return 1;
  std::memcpy(block, id.data(), id.size());
  if (output_count > 0) outputs[0] = Payload{QV_STORAGE_STRING, 0, block, id.size()};
  return 0;
}

TEST(HandBuiltPlan, OneStorageServesPlansOfOtherShapesInTurn) {
  // The storage keeps what it derived from a plan for the next iteration;
  // a plan of the same size but other edges must not run on it. One
  // worker, so the order is the queue's.
  const StepVTable vtable{nullptr, "sig", ordered_call, nullptr};
  plan::ExecutionPlan forward, backward;
  for (plan::ExecutionPlan* plan : {&forward, &backward})
    plan->nodes = {node("a", &vtable), node("b", &vtable), node("c", &vtable)};
  connect(forward, 0, 1);
  connect(forward, 1, 2);
  connect(backward, 2, 1);
  connect(backward, 1, 0);
  const ExecutionOptions one{1, 1, 1, true, false};
  RuntimeStorage storage;
  struct Turn {
    plan::ExecutionPlan* plan;
    std::vector<std::string> order;
  };
  const Turn turns[] = {{&forward, {"a", "b<a", "c<b"}},
                        {&backward, {"c", "b<c", "a<b"}},
                        {&forward, {"a", "b<a", "c<b"}},
                        {&forward, {"a", "b<a", "c<b"}}};
  for (const Turn& turn : turns) {
    ran.clear();
    IterationResult result = run_plan_iteration(*turn.plan, one, storage);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(ran, turn.order);
  }
}

TEST(Allocator, RefusesWhatItCannotServe) {
  RuntimeStorage storage;
  PayloadAllocator allocator = make_allocator(storage);
  EXPECT_EQ(allocator.alloc(0, allocator.user), nullptr);
  EXPECT_EQ(allocator.alloc(8, nullptr), nullptr);
  EXPECT_EQ(allocator.alloc(~std::uint64_t{0}, allocator.user), nullptr);
  void* block = allocator.alloc(3, allocator.user);
  ASSERT_NE(block, nullptr);
  allocator.release(block, allocator.user);  // does nothing: blocks go in bulk
  EXPECT_EQ(storage.blocks.size(), 1u);
  release_all(storage);
  EXPECT_TRUE(storage.blocks.empty());
}

}  // namespace
}  // namespace qv::executor
