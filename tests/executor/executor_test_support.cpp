#include "executor/executor_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "document/pipeline_reader.h"
#include "executor/runtime_storage.h"
#include "plan/plan_builder.h"
#include "platform/platform.h"
#include "plugins/plugin_host.h"

namespace qv::test {
namespace {

const std::string kCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/exec_steps.jsonld";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string step_iri(const std::string& step) {
  return step.find(':') != std::string::npos ? step : "qv:test/exec/" + step;
}

}  // namespace

std::string exec_pipeline(const std::vector<TestNode>& nodes, const std::vector<TestEdge>& edges) {
  std::ostringstream out;
  out << R"({"@context": {"qv": "https://w3id.org/qv/qv#"}, "@graph": [{"@id": "urn:test",)"
      << R"( "@type": "qv:ProcessingPipeline", "qv:hasStepsHeader": {"qv:stepsPath": )"
      << quoted("exec_steps.jsonld") << R"(}, "qv:hasNode": [)";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const TestNode& node = nodes[i];
    out << (i ? ", " : "") << R"({"@id": )" << quoted(node.id)
        << R"(, "qv:nodeDefinition": {"@id": )" << quoted(step_iri(node.step))
        << R"(}, "qv:hasParameter": [)";
    std::size_t j = 0;
    for (const auto& [key, value] : node.parameters) {
      out << (j++ ? ", " : "") << R"({"qv:parameterName": )" << quoted(key)
          << R"(, "qv:parameterValue": )" << value << "}";
    }
    out << "]}";
  }
  out << R"(], "qv:hasConnection": [)";
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const TestEdge& e = edges[i];
    out << (i ? ", " : "") << R"({"qv:sourceNode": )" << quoted(e.source)
        << R"(, "qv:sourcePortKey": )" << quoted(e.source_port) << R"(, "qv:targetNode": )"
        << quoted(e.target) << R"(, "qv:targetPortKey": )" << quoted(e.target_port);
    if (!e.label.empty()) out << R"(, "qv:targetLabel": )" << quoted(e.label);
    out << "}";
  }
  out << "]}]}";
  return out.str();
}

ExecFixture::ExecFixture() {
  copy_test_plugin("exec_steps", plugin_dir());
  // Pipelines name their catalog relative to themselves.
  scratch_.write("exec_steps.jsonld", read_file(kCatalog));
  platform::set_env("QV_EXEC_RECORD", record_path());
}

std::expected<plan::ExecutionPlan, std::string> ExecFixture::build(
    const std::vector<TestNode>& nodes, const std::vector<TestEdge>& edges) {
  const std::string path = scratch_.write("pipeline.jsonld", exec_pipeline(nodes, edges));
  auto spec = document::read_pipeline_document(path);
  if (!spec) return std::unexpected("pipeline: " + spec.error());
  auto registry = catalog::load_type_registry();
  if (!registry) return std::unexpected("registry: " + registry.error());
  auto catalog = catalog::read_step_catalogs(spec->steps_paths, *registry);
  if (!catalog) return std::unexpected("catalog: " + catalog.error());
  // The host outlives the plan: libraries stay loaded for the process.
  static plugins::PluginHost host;
  if (auto loaded = plugins::load_plugins(host, {plugin_dir()}, false); !loaded)
    return std::unexpected("plugins: " + loaded.error());
  auto plan = plan::build_execution_plan(*spec, *catalog, *registry, host);
  if (!plan) return std::unexpected("plan: " + plan.error());
  return std::move(*plan);
}

executor::IterationResult ExecFixture::run(const std::vector<TestNode>& nodes,
                                           const std::vector<TestEdge>& edges,
                                           const executor::ExecutionOptions& options,
                                           int iterations, executor::TraceBuffer* trace) {
  auto plan = build(nodes, edges);
  if (!plan) return {false, plan.error()};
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
  return test::run_engine(all, {{"QV_EXEC_RECORD", record_path()}});
}

std::vector<std::string> ExecFixture::records() const {
  std::vector<std::string> lines;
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
