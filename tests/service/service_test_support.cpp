/*
 * Builds a two-node pipeline in a scratch directory, hands out the command line and environment to
 * run it, and reads figures back from the metrics text. The constructor writes the plugin, the
 * catalog and the pipeline, and the argument builders then refer to those paths. The fixture must
 * therefore outlive the programs started with them.
 */
#include "service/service_test_support.h"

#include <sstream>

#include "support/pipeline_text.h"

namespace qv::test {

ServiceFixture::ServiceFixture(int sleep_ms, int fail_at, int status) {
  copy_test_plugin("exec_steps", scratch_.path() / "plugins");
  scratch_.write("exec_steps.jsonld", read_file(std::string(QV_TEST_SOURCE_DIR) +
                                                "/plugins/test_plugins/exec_steps.jsonld"));
  // The numbers are passed as JSON literals and the tags as JSON strings. The sink gets no failure
  // settings, so failures are asked of the source alone.
  const std::string nodes =
      json_array({node_item("source", "qv:test/exec/Emit",
                            {{"tag", json_string("source")},
                             {"sleep_ms", std::to_string(sleep_ms)},
                             {"fail_at", std::to_string(fail_at)},
                             {"status", std::to_string(status)}}),
                  node_item("sink", "qv:test/exec/Record", {{"tag", json_string("sink")}})});
  const std::string edges = json_array({connection_item("source", "out", "sink", "in")});
  pipeline_ = scratch_.write(
      "pipeline.jsonld",
      pipeline_document(nodes, edges, {R"("@id": "urn:test")", steps_header("exec_steps.jsonld")}));
}

std::vector<std::string> ServiceFixture::args(const std::vector<std::string>& extra) const {
  std::vector<std::string> all = {"--pipeline", pipeline_, "--plugins", scratch_.file("plugins")};
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

std::vector<std::string> ServiceFixture::engine_argv(const std::vector<std::string>& extra) const {
  std::vector<std::string> argv = args(extra);
  argv.insert(argv.begin(), QV_ENGINE_EXE);
  return argv;
}

std::vector<platform::EnvChange> ServiceFixture::env() const {
  return {{"QV_EXEC_RECORD", scratch_.file("record.txt")}};
}

std::optional<double> sample_value(const std::string& metrics, const std::string& series) {
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    // A prefix match is not enough: "qv_b" also begins "qv_b_total 3". The space right after the
    // series settles it, and the size check keeps that index within the line.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

}  // namespace qv::test
