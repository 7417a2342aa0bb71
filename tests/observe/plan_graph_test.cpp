// "--graph" and "--dry-run" as users meet them: the engine checks a pipeline
// without running it and draws the plan, and Graphviz renders the drawing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "observe/observe_test_support.h"

namespace qv::test {
namespace {

// Every node would end the engine on its first call: a dry run must call none.
const std::map<std::string, std::string> kNeverCall = {{"kill_at", "1"}};

const std::vector<WorkNode> kNodes = {
    {"src", "Work", kNeverCall},
    {"team", "Team", kNeverCall},
    {"join", "Work", kNeverCall},
};
const std::vector<WorkEdge> kEdges = {
    {"src", "team"}, {"src", "join"}, {"team", "join", "many", "from team"}};

class PlanGraphTest : public ::testing::Test {
 protected:
  TraceFixture fx;
  std::string graph_path = fx.file("plan.dot");
};

// Standard error without the dry run's lint lines ("<file>: warning: ...",
// "<file>: error: ..."), which the lint's own tests check.
std::string without_lint_lines(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (line.find(".jsonld: warning: ") == std::string::npos &&
        line.find(".jsonld: error: ") == std::string::npos)
      kept += line;
    start = end;
  }
  return kept;
}

TEST_F(PlanGraphTest, DotOfThePlan) {
  ProgramRun run = fx.run(kNodes, kEdges, {"--graph", graph_path, "--dry-run"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(without_lint_lines(run.err), "");
  const std::string dot = read_file(graph_path);
  const char* const kExpected[] = {
      "digraph plan {\n",
      // Ports above and below the id and step; spaces escaped for records.
      "  n0 [label=\"{{<i0> in|<i1> many\\ [multi]}|src\\nWork|{<o0> out}}\"];\n",
      "  n1 [label=\"{{<i0> in|<i1> many\\ [multi]}|team\\nTeam|{<o0> out}}\"];\n",
      // From output port to input port, with the keys and the datatype.
      "  n0:o0:s -> n1:i0:n [label=\"out \u2192 in\\nxsd:double\"];\n",
      "  n0:o0:s -> n2:i0:n [label=\"out \u2192 in\\nxsd:double\"];\n",
      "  n1:o0:s -> n2:i1:n [label=\"out \u2192 many as from team\\nxsd:double\"];\n",
      // One rank per level.
      "  { rank=same; n0; }  // level 0\n",
      "  { rank=same; n1; }  // level 1\n",
      "  { rank=same; n2; }  // level 2\n",
  };
  for (const char* line : kExpected) EXPECT_NE(dot.find(line), std::string::npos) << line << dot;
}

TEST_F(PlanGraphTest, RecordCharactersInIdsAreEscaped) {
  ProgramRun run = fx.run({{"a|b {c} <d> \"e\" \\n", "Work", kNeverCall}}, {},
                          {"--graph", graph_path, "--dry-run"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string dot = read_file(graph_path);
  EXPECT_NE(dot.find("|a\\|b\\ \\{c\\}\\ \\<d\\>\\ \\\"e\\\"\\ \\\\n\\nWork|"), std::string::npos)
      << dot;
}

TEST_F(PlanGraphTest, DryRun) {
  struct Case {
    const char* name;
    std::vector<WorkNode> nodes;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string trace = fx.file("trace.json");
  const Case kCases[] = {
      {"checks and reports every stage",
       kNodes,
       {"--dry-run", "--debug", "--iterations", "3"},
       0,
       "[OK] Dry run - no iteration run\n",
       ""},
      {"writes no trace and no table",
       kNodes,
       {"--dry-run", "--trace", trace, "--stats"},
       0,
       "",
       ""},
      {"still checks the duration",
       kNodes,
       {"--dry-run", "--duration", "10"},
       2,
       "",
       "Duration requires --interval > 0.\n"},
      {"still builds the plan",
       {{"x", "Missing", kNeverCall}},
       {"--dry-run"},
       1,
       "",
       "Step not found in catalog: https://w3id.org/qv/qv#test/trace/Missing\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = fx.run(c.nodes, kEdges, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_TRUE(run.out.ends_with(c.out)) << run.out;
    EXPECT_EQ(without_lint_lines(run.err), c.err);
    EXPECT_FALSE(std::filesystem::exists(trace));
  }
}

// What Graphviz makes of a small plan and of a 1,000-node one.
TEST_F(PlanGraphTest, DotRendersThePicture) {
  if (std::string why = dot_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  std::vector<WorkNode> nodes;
  std::vector<WorkEdge> edges;
  // Twenty levels of fifty nodes, each fed by one or two of the level above.
  for (int i = 0; i < 1000; ++i) {
    nodes.push_back({"n" + std::to_string(i), i % 7 == 0 ? "Team" : "Work", kNeverCall});
    if (i < 50) continue;
    edges.push_back({"n" + std::to_string(i - 50), "n" + std::to_string(i)});
    if (i % 3 == 0)
      edges.push_back({"n" + std::to_string(i - 50 + (i % 50 == 49 ? -1 : 1)),
                       "n" + std::to_string(i), "many", "side"});
  }
  struct Case {
    const char* name;
    const std::vector<WorkNode>& nodes;
    const std::vector<WorkEdge>& edges;
  };
  const Case kCases[] = {{"three nodes", kNodes, kEdges}, {"1,000 nodes", nodes, edges}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = fx.run(c.nodes, c.edges, {"--graph", graph_path, "--dry-run"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string svg_path = fx.file("plan.svg");
    ProgramRun dot = render_svg(graph_path, svg_path);
    EXPECT_EQ(dot.exit_code, 0) << dot.err;
    EXPECT_EQ(dot.err, "");
    const std::string svg = read_file(svg_path);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find(c.nodes.back().id), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::test
