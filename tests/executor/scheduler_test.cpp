// One plan iteration as the engine runs it: payload delivery, validation,
// early stop, failures and the thread budget, observed through what the test
// steps recorded from inside their calls.

#include "executor/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "executor/executor_test_support.h"
#include "executor/runtime_storage.h"
#include "support/pipeline_text.h"

namespace qv::test {
namespace {

using executor::ExecutionOptions;

// Engine threads, total units; the steps' own hints are honoured.
ExecutionOptions threads(std::uint64_t engine, std::uint64_t total) {
  return ExecutionOptions{engine, total, 1, true, false};
}

TestNode emit(const std::string& id, int kind, const std::string& number_or_text,
              std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> p = {{"tag", json_string(id)}, {"kind", std::to_string(kind)}};
  if (kind == QV_STORAGE_STRING || kind == QV_STORAGE_JSON)
    p["text"] = json_string(number_or_text);
  else
    p["number"] = number_or_text;
  p.insert(extra.begin(), extra.end());
  return {id, "Emit", p};
}

TestNode step(const std::string& id, const std::string& kind,
              std::map<std::string, std::string> extra = {}) {
  extra["tag"] = json_string(id);
  return {id, kind, extra};
}

// The recorded "enter" line of a node.
std::string entered(const std::vector<std::string>& records, const std::string& id) {
  for (const std::string& line : records)
    if (line.rfind("enter " + id + " ", 0) == 0) return line;
  return "";
}

// Position of the first line that starts with the text; -1 when none does.
int position(const std::vector<std::string>& records, const std::string& start) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].rfind(start, 0) == 0) return static_cast<int>(i);
  return -1;
}

class SchedulerTest : public ::testing::Test {
 protected:
  ExecFixture fx;
};

TEST_F(SchedulerTest, OrdinaryInputsAndUnconnectedMultiPort) {
  auto result = fx.run({emit("e", QV_STORAGE_STRING, "hello"), step("r", "Record")},
                       {{"e", "out", "r", "in", ""}});
  ASSERT_TRUE(result.ok) << result.error;
  // "in" comes before "many" in key order; an unconnected multi port gets {}.
  EXPECT_EQ(entered(fx.records(), "r"), "enter r active=1 threads=1 in0=5:5:hello in1=6:2:{}");
}

TEST_F(SchedulerTest, LastDeliveryToAnOrdinaryInputWins) {
  // One worker runs the ready nodes in their order: "late" delivers last.
  auto result = fx.run(
      {emit("early", QV_STORAGE_I64, "1"), emit("late", QV_STORAGE_I64, "2"), step("r", "Record")},
      {{"early", "out", "r", "in", ""}, {"late", "out", "r", "in", ""}}, threads(1, 1));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(entered(fx.records(), "r"), "enter r active=1 threads=1 in0=3:8:2 in1=6:2:{}");
}

TEST_F(SchedulerTest, MultiInputObjectInCompletionOrderWithEscapedLabels) {
  // One worker runs the ready nodes in their order and each delivers before
  // the next starts: "last" completes last, though its connection comes first.
  auto result =
      fx.run({emit("fast", QV_STORAGE_STRING, "x"), emit("untouched", 4, "1", {{"touch", "false"}}),
              emit("vec", QV_STORAGE_VECTOR_F64, "2"), emit("last", QV_STORAGE_F64, "0.1"),
              step("r", "Record")},
             {{"last", "out", "r", "many", ""},
              {"fast", "out", "r", "many", "q\"\x01"},
              {"untouched", "out", "r", "many", "u"},
              {"vec", "out", "r", "many", "v"}},
             threads(1, 1));
  ASSERT_TRUE(result.ok) << result.error;
  const std::string line = entered(fx.records(), "r");
  ASSERT_NE(line.find(",\"out\":0.1}"), std::string::npos) << line;
  EXPECT_NE(line.find("\"q\\\"\\u0001\":\"x\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"u\":null"), std::string::npos) << line;
  EXPECT_NE(line.find("\"v\":null"), std::string::npos) << line;
  EXPECT_LT(line.find("\"q\\\""), line.find("\"u\":")) << line;
  EXPECT_LT(line.find("\"u\":"), line.find("\"v\":")) << line;
  EXPECT_EQ(line.find("in0=0:0:-"), line.find("in0=")) << "ordinary input left empty: " << line;
}

TEST_F(SchedulerTest, UntouchedOutputArrivesEmpty) {
  auto result = fx.run({emit("e", 4, "1", {{"touch", "false"}}), step("r", "Record")},
                       {{"e", "out", "r", "in", ""}});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(entered(fx.records(), "r"), "enter r active=1 threads=1 in0=0:0:- in1=6:2:{}");
}

TEST_F(SchedulerTest, ValidationSeesParametersAndEmptyInputs) {
  auto result = fx.run({step("r", "Record")}, {});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(fx.records().front(), "validate r info=null in=0:0:- in=0:0:-");
}

TEST_F(SchedulerTest, ValidationOutcomes) {
  const struct {
    const char* diagnostics;
    const char* status;
    const char* error;  // empty: the iteration runs
  } cases[] = {
      {"", "0", ""},
      {"1:only a warning|3:other", "0", ""},
      {"1:warn|2:first|2:second", "0", "Validation error on node b: first"},
      {"2", "0", "Validation error on node b: unknown"},
      {"", "5", "Validation call failed for node b"},
      {"2:ignored when the call fails", "1", "Validation call failed for node b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostics);
    ExecFixture local;
    auto result = local.run({emit("a", 4, "1"), step("b", "Record",
                                                     {{"diagnostics", json_string(c.diagnostics)},
                                                      {"validate_status", c.status}})},
                            {{"a", "out", "b", "in", ""}});
    const std::vector<std::string> records = local.records();
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(result.ok) << result.error;
      EXPECT_NE(entered(records, "b"), "");
      continue;
    }
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    // Both nodes were validated, in plan order, and none ran.
    EXPECT_EQ(with_prefix(records, "validate").size(), 2u);
    EXPECT_TRUE(with_prefix(records, "enter").empty());
  }
}

TEST_F(SchedulerTest, WindowBufferWithoutOutputStopsItsDownstreamOnly) {
  auto result = fx.run({emit("src", 4, "1"), step("w", "qv:basic-signal/FifoWindowBufferStep", {}),
                        step("after", "Record"), emit("other", 4, "2")},
                       {{"src", "out", "w", "in", ""}, {"w", "out", "after", "in", ""}});
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<std::string> records = fx.records();
  EXPECT_GT(position(records, "window"), position(records, "leave src"));
  EXPECT_EQ(entered(records, "after"), "");
  EXPECT_NE(entered(records, "other"), "");
}

TEST_F(SchedulerTest, FailuresStopTheIteration) {
  const struct {
    const char* status;
    const char* error;
  } cases[] = {
      {"2", "Execution failed for node a"},  // 2 means "no output yet" only for the window step
      {"1", "Execution failed for node a"},
      {"-7", "Execution failed for node a"},
  };
  for (const auto& c : cases) {
    ExecFixture local;
    auto result = local.run({emit("a", 4, "1", {{"status", c.status}}), step("b", "Record")},
                            {{"a", "out", "b", "in", ""}});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(entered(local.records(), "b"), "") << "nothing runs after a failure";
  }
}

TEST_F(SchedulerTest, OneUnitRunsNodesOneAtATimeInQueueOrder) {
  std::vector<TestNode> nodes;
  for (const char* id : {"n0", "n1", "n2", "n3"}) nodes.push_back(emit(id, 4, "1"));
  auto result = fx.run(nodes, {}, threads(4, 1));
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<std::string> enters = with_prefix(fx.records(), "enter");
  ASSERT_EQ(enters.size(), 4u);
  for (std::size_t i = 0; i < enters.size(); ++i)
    EXPECT_EQ(enters[i].substr(0, 17), "enter n" + std::to_string(i) + " active=1");
}

TEST_F(SchedulerTest, NodeThatDoesNotFitIsOvertakenByOneThatDoes) {
  // "big" reserves both units (a BLAS step asking for 4 threads) and waits
  // until the long node returns its unit; "small" fits and runs meanwhile:
  // "long" returns only once "small" has entered.
  auto result = fx.run({emit("long", 4, "1", {{"wait_for", R"("enter small")"}}),
                        step("big", "Heavy"), emit("small", 4, "1")},
                       {}, threads(2, 2));
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<std::string> records = fx.records();
  EXPECT_LT(position(records, "enter small"), position(records, "leave long"));
  EXPECT_GT(position(records, "enter big"), position(records, "leave long"));
  EXPECT_NE(entered(records, "big").find("active=1 threads=2"), std::string::npos);
}

TEST_F(SchedulerTest, NodesReservingAllUnitsNeverOverlap) {
  auto result = fx.run({step("h1", "Heavy", {{"sleep_ms", "50"}}),
                        step("h2", "Heavy", {{"sleep_ms", "50"}}), emit("e", 4, "1")},
                       {}, threads(4, 4));
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<std::string> records = fx.records();
  for (const char* id : {"h1", "h2"})
    EXPECT_NE(entered(records, id).find("active=1 threads=4"), std::string::npos)
        << entered(records, id);
}

TEST_F(SchedulerTest, NodesThatRunLongRunSideBySideInEveryIteration) {
  // Short nodes may be left to one worker once their run times are known;
  // nodes that ran long must keep a worker each, in every later iteration.
  auto result =
      fx.run({emit("a", 4, "1", {{"sleep_ms", "40"}}), emit("b", 4, "1", {{"sleep_ms", "40"}})}, {},
             threads(2, 2), 3);
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<std::string> enters = with_prefix(fx.records(), "enter");
  ASSERT_EQ(enters.size(), 6u);
  int together = 0;
  for (const std::string& line : enters) together += line.find(" active=2 ") != std::string::npos;
  EXPECT_EQ(together, 3) << "one node per iteration finds the other running";
}

TEST_F(SchedulerTest, AFailingIterationLeavesTheNextOnesToTheCaller) {
  // fail_at: the node fails on its second call, that is in the second iteration.
  auto result = fx.run({emit("a", 4, "1", {{"fail_at", "2"}})}, {}, {}, 3);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Execution failed for node a");
  EXPECT_EQ(with_prefix(fx.records(), "enter").size(), 2u);
}

}  // namespace
}  // namespace qv::test
