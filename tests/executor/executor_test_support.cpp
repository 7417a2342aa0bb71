/*
 * Turns lists of nodes and edges into a pipeline document and runs it in this process or through
 * the built engine. The constructor first fills the scratch directory with the plugin and the
 * catalog, which both ways rely on. In this process the document is read back, its catalogs and
 * plugins are loaded, and a plan is built and run; the engine gets the same document by path.
 * Steps leave their traces in one record file, which records() reads and with_prefix() filters.
 */
#include "executor/executor_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "builtins/builtin_steps.h"
#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "document/pipeline_reader.h"
#include "executor/runtime_storage.h"
#include "plan/plan_builder.h"
#include "platform/env.h"
#include "plugins/plugin_host.h"
#include "support/pipeline_text.h"

namespace qv::test {
namespace {

const std::string kCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/exec_steps.jsonld";

std::string step_iri(const std::string& step) {
  // A colon marks a full name: "Emit" becomes "qv:test/exec/Emit", while "qv:test/blas/Product"
  // stays as it is.
  return step.find(':') != std::string::npos ? step : "qv:test/exec/" + step;
}

}  // namespace

std::string exec_pipeline(const std::vector<TestNode>& nodes, const std::vector<TestEdge>& edges) {
  std::vector<std::string> node_items, connection_items;
  for (const TestNode& node : nodes)
    node_items.push_back(
        node_item(node.id, step_iri(node.step), {node.parameters.begin(), node.parameters.end()}));
  for (const TestEdge& e : edges)
    connection_items.push_back(
        connection_item(e.source, e.source_port, e.target, e.target_port, e.label));
  return pipeline_document(json_array(node_items), json_array(connection_items),
                           {R"("@id": "urn:test")", steps_header("exec_steps.jsonld")});
}

ExecFixture::ExecFixture() {
  copy_test_plugin("exec_steps", plugin_dir());
  // Pipelines name their catalog relative to themselves.
  scratch_.write("exec_steps.jsonld", read_file(kCatalog));
  // Steps run in this process find the record file through this variable. It is process-wide, so
  // constructing another fixture redirects the records of plans that run afterwards.
  platform::set_env("QV_EXEC_RECORD", record_path());
}

std::expected<plan::ExecutionPlan, std::string> ExecFixture::build(
    const std::vector<TestNode>& nodes, const std::vector<TestEdge>& edges) {
  const std::string path = scratch_.write("pipeline.jsonld", exec_pipeline(nodes, edges));
  auto spec = document::read_pipeline_document(path);
  // Each stage needs the result of the one before, and the prefix tells which one failed: a bad
  // catalog gives "catalog: " and its message.
  if (!spec) return std::unexpected("pipeline: " + spec.error());
  auto registry = catalog::load_type_registry();
  if (!registry) return std::unexpected("registry: " + registry.error());
  auto catalog = catalog::read_step_catalogs(spec->steps_paths, *registry);
  if (!catalog) return std::unexpected("catalog: " + catalog.error());
  // The host outlives the plan: libraries stay loaded for the process.
  static plugins::PluginHost host;
  if (auto loaded = plugins::load_plugins(host, {plugin_dir()}, false); !loaded)
    return std::unexpected("plugins: " + loaded.error());
  auto plan =
      plan::build_execution_plan(*spec, *catalog, *registry, host, builtins::builtin_vtable);
  if (!plan) return std::unexpected("plan: " + plan.error());
  return std::move(*plan);
}

executor::IterationResult ExecFixture::run(const std::vector<TestNode>& nodes,
                                           const std::vector<TestEdge>& edges,
                                           const executor::ExecutionOptions& options,
                                           int iterations, executor::TraceBuffer* trace) {
  auto plan = build(nodes, edges);
  if (!plan) return {false, plan.error()};
  // One storage serves all iterations, so a later one meets whatever an earlier one left in it.
  // With zero iterations the plan is only built, and the result is ok.
  executor::RuntimeStorage storage;
  for (int i = 0; i < iterations; ++i) {
    executor::IterationResult result =
        executor::run_plan_iteration(*plan, options, storage, nullptr, trace);
    if (!result.ok) return result;
  }
  return {true, ""};
}

ProgramRun ExecFixture::run_engine(const std::vector<TestNode>& nodes,
                                   const std::vector<TestEdge>& edges,
                                   const std::vector<std::string>& args) {
  const std::string path = scratch_.write("pipeline.jsonld", exec_pipeline(nodes, edges));
  std::vector<std::string> all = {"--pipeline", path, "--plugins", plugin_dir()};
  all.insert(all.end(), args.begin(), args.end());
  // The engine is another process, so it is handed the record path explicitly.
  return test::run_engine(all, {{"QV_EXEC_RECORD", record_path()}});
}

std::vector<std::string> ExecFixture::records() const {
  std::vector<std::string> lines;
  // No file means that no step has recorded anything yet, which is an empty list and not an error.
  if (!std::filesystem::exists(record_path())) return lines;
  std::istringstream in(read_file(record_path()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& lines,
                                     const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

}  // namespace qv::test
