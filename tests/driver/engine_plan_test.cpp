// Plan building through the engine program: levels, cycles, duplicate node ids
// and ports named by local name, as the "--debug" summary line reports them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pipeline_text.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

const std::string kCatalog =
    std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/driver_steps.jsonld";

struct Node {
  const char* id;
  const char* step;  // local step name under qv:test/driver/
};

struct Link {
  const char* from;
  const char* from_port;
  const char* to;
  const char* to_port;
};

// The pipeline as the document's top-level object, without "@graph".
std::string pipeline_json(const std::vector<Node>& nodes, const std::vector<Link>& links) {
  std::vector<std::string> node_items, connection_items;
  for (const Node& node : nodes)
    node_items.push_back(node_item(node.id, std::string("qv:test/driver/") + node.step));
  for (const Link& link : links)
    connection_items.push_back(connection_item(link.from, link.from_port, link.to, link.to_port));
  return R"({"@context": {"qv": "https://w3id.org/qv/qv#"}, "qv:hasNode": )" +
         json_array(node_items) + R"(, "qv:hasConnection": )" + json_array(connection_items) + "}";
}

struct PlanCase {
  const char* name;
  std::vector<Node> nodes;
  std::vector<Link> links;
  int exit_code;
  std::string expected;  // the plan summary line, or the message on standard error
};

const std::vector<PlanCase> kPlanCases = {
    {"diamond levels",
     {{"n0", "SourceStep"}, {"n1", "SourceStep"}, {"n2", "PassStep"}, {"n3", "PassStep"}},
     {{"n0", "out", "n2", "in"},
      {"n1", "out", "n2", "in"},
      {"n2", "out", "n3", "in"},
      {"n0", "out", "n3", "in"}},
     0,
     "nodes=4, edges=4, levels=3"},
    {"levels follow edges, not document order",
     {{"C", "PassStep"}, {"B", "PassStep"}, {"A", "SourceStep"}},
     {{"A", "out", "B", "in"}, {"B", "out", "C", "in"}},
     0,
     "nodes=3, edges=2, levels=3"},
    {"no connections: one level",
     {{"a", "SourceStep"}, {"b", "SinkStep"}},
     {},
     0,
     "nodes=2, edges=0, levels=1"},
    {"no nodes", {}, {}, 0, "nodes=0, edges=0, levels=0"},
    {"ports by full key, local name and foreign namespace",
     {{"s", "SourceStep"}, {"p", "PassStep"}, {"k", "SinkStep"}},
     {{"s", "https://w3id.org/qv/qv#out", "p", "urn:other#in"}, {"p", "out", "k", "qv:in"}},
     0,
     "nodes=3, edges=2, levels=3"},
    // The connection names "a": the later node with that id, a pass step,
    // takes it; the earlier one (a source) has no input and would be refused.
    {"duplicate ids attach to the later node",
     {{"a", "SourceStep"}, {"b", "SourceStep"}, {"a", "PassStep"}},
     {{"b", "out", "a", "in"}},
     0,
     "nodes=3, edges=1, levels=2"},
    {"cycle",
     {{"x", "PassStep"}, {"y", "PassStep"}},
     {{"x", "out", "y", "in"}, {"y", "out", "x", "in"}},
     1,
     "Pipeline has cycles (DAG check failed)"},
    {"self loop",
     {{"x", "PassStep"}},
     {{"x", "out", "x", "in"}},
     1,
     "Pipeline has cycles (DAG check failed)"},
    {"unknown node",
     {{"x", "PassStep"}},
     {{"x", "out", "ghost", "in"}},
     1,
     "Connection references unknown node"},
    {"unknown output port",
     {{"s", "SourceStep"}, {"k", "SinkStep"}},
     {{"s", "result", "k", "in"}},
     1,
     "Unknown output port key 'result' on node 's'"},
};

TEST(EnginePlan, SummaryLinesAndMessages) {
  ScratchDir dir;
  std::string plugins = dir.file("plugins");
  copy_test_plugin("driver_steps", plugins);
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(c.name);
    std::string pipeline = dir.write("p.jsonld", pipeline_json(c.nodes, c.links));
    ProgramRun run =
        run_engine({"--pipeline", pipeline, "--steps", kCatalog, "--plugins", plugins, "--debug"});
    EXPECT_EQ(run.exit_code, c.exit_code);
    if (c.exit_code == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_NE(run.out.find("[OK] Build + validate execution plan - " + c.expected + "\n"),
                std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(run.err, c.expected + "\n");
      EXPECT_EQ(run.out.find("Build + validate"), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace qv::test
