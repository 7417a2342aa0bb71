#pragma once

// Small pipelines of the executor's test steps (tests/plugins/test_plugins/
// exec_steps), written as documents and run as the engine runs them: in this
// process through run_plan_iteration, or through the built engine.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "executor/execution_options.h"
#include "executor/scheduler.h"
#include "plan/execution_plan.h"
#include "support/test_support.h"

namespace qv::test {

struct TestNode {
  std::string id;
  std::string step;  // local name after "qv:test/exec/", or a full compact IRI
  std::map<std::string, std::string> parameters;  // key -> JSON value text
};

struct TestEdge {
  std::string source;
  std::string source_port;
  std::string target;
  std::string target_port;
  std::string label;  // target label; empty for none
};

// A pipeline document naming the test catalog.
std::string exec_pipeline(const std::vector<TestNode>& nodes, const std::vector<TestEdge>& edges);

// A scratch directory holding the test plugin, a pipeline and the record file.
class ExecFixture {
 public:
  ExecFixture();
  // Writes the pipeline and builds its plan in this process; the message of
  // the stage that failed otherwise.
  std::expected<plan::ExecutionPlan, std::string> build(const std::vector<TestNode>& nodes,
                                                        const std::vector<TestEdge>& edges);
  // Writes the pipeline, builds the plan in this process and runs it
  // `iterations` times with the options, recording into `trace` when given
  // (sized for the nodes); the first failed result, or ok.
  executor::IterationResult run(const std::vector<TestNode>& nodes,
                                const std::vector<TestEdge>& edges,
                                const executor::ExecutionOptions& options = {}, int iterations = 1,
                                executor::TraceBuffer* trace = nullptr);
  // Runs the built engine on the pipeline with the extra arguments.
  ProgramRun run_engine(const std::vector<TestNode>& nodes, const std::vector<TestEdge>& edges,
                        const std::vector<std::string>& args);
  // Lines the steps recorded so far.
  std::vector<std::string> records() const;
  std::string record_path() const { return scratch_.file("record.txt"); }
  const ScratchDir& scratch() const { return scratch_; }
  std::string plugin_dir() const { return scratch_.file("plugins"); }

 private:
  ScratchDir scratch_;
};

// The lines that start with the prefix.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines,
                                     const std::string& prefix);

}  // namespace qv::test
