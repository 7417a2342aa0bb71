/*
 * Turns small node and edge lists into a pipeline document, runs the engine on it, and sorts the
 * resulting trace file into groups the tests can query. The fixture must be constructed first,
 * because its scratch directory holds the plugin and catalog that every pipeline refers to. After
 * a run, read_trace loads the file and runs_of narrows it to one iteration.
 */
#include "observe/observe_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/pipeline_text.h"

namespace qv::test {
namespace {

const std::string kCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/trace_steps.jsonld";

std::string step_iri(const std::string& step) {
  if (step == "Window") return "qv:basic-signal/FifoWindowBufferStep";
  return "qv:test/trace/" + step;
}

std::string pipeline(const std::vector<WorkNode>& nodes, const std::vector<WorkEdge>& edges) {
  std::vector<std::string> node_items, connection_items;
  for (const WorkNode& node : nodes) {
    std::map<std::string, std::string> parameters = node.parameters;
    // emplace keeps a "tag" the test set itself; otherwise the node's id, quoted as JSON text,
    // becomes the tag.
    if (node.step != "Window") parameters.emplace("tag", json_string(node.id));
    node_items.push_back(
        node_item(node.id, step_iri(node.step), {parameters.begin(), parameters.end()}));
  }
  for (const WorkEdge& e : edges)
    connection_items.push_back(connection_item(e.source, "out", e.target, e.target_port, e.label));
  return pipeline_document(json_array(node_items), json_array(connection_items),
                           {R"("@id": "urn:test")", steps_header("trace_steps.jsonld")});
}

}  // namespace

TraceFixture::TraceFixture() {
  copy_test_plugin("trace_steps", scratch_.file("plugins"));
  scratch_.write("trace_steps.jsonld", read_file(kCatalog));
}

std::vector<std::string> TraceFixture::engine_args(const std::vector<WorkNode>& nodes,
                                                   const std::vector<WorkEdge>& edges,
                                                   const std::vector<std::string>& args) {
  // The file name is fixed, so a second call replaces the pipeline that earlier arguments point
  // to.
  const std::string path = scratch_.write("pipeline.jsonld", pipeline(nodes, edges));
  std::vector<std::string> all = {"--pipeline", path, "--plugins", scratch_.file("plugins")};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

ProgramRun TraceFixture::run(const std::vector<WorkNode>& nodes, const std::vector<WorkEdge>& edges,
                             const std::vector<std::string>& args) {
  return run_engine(engine_args(nodes, edges, args));
}

Trace read_trace(const std::string& path) {
  Trace trace;
  const std::string text = read_file(path);
  try {
    trace.document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // This marks the test failed without ending it, so the caller goes on with an empty Trace and
    // a null document.
    ADD_FAILURE() << path << " is not JSON: " << e.what() << "\n" << text;
    return trace;
  }
  for (const nlohmann::json& event : trace.document.at("traceEvents")) {
    // The phase is tested before "cat" because at() throws on a missing key, and metadata or
    // instant events need not carry a category.
    const std::string phase = event.at("ph");
    if (phase == "M") {
      const std::string name = event.at("name");
      if (name == "process_name") trace.process_name = event.at("args").at("name");
      if (name == "thread_name")
        trace.thread_names[event.at("tid").get<std::int64_t>()] = event.at("args").at("name");
    } else if (phase == "i") {
      trace.failures.push_back(event);
    } else if (event.at("cat") == "iteration") {
      trace.iterations.push_back(event);
    } else if (event.at("cat") == "validation") {
      trace.validations.push_back(event);
    } else {
      // What remains is a node run, whose category is its step name, such as "Work".
      trace.runs.push_back(event);
    }
  }
  return trace;
}

std::int64_t nanoseconds(const nlohmann::json& micros) {
  // Rounding matters: a decimal like 12.345 has no exact double, and truncating the product could
  // give 12344 instead of 12345.
  return std::llround(micros.get<double>() * 1000.0);
}

std::vector<nlohmann::json> runs_of(const Trace& trace, std::int64_t iteration) {
  std::vector<nlohmann::json> runs;
  for (const nlohmann::json& run : trace.runs)
    if (run.at("args").at("iteration") == iteration) runs.push_back(run);
  return runs;
}

}  // namespace qv::test
