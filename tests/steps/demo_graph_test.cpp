// The demo pipeline's picture, as the README shows it: the engine checks the
// pipeline with the shipped catalog and plugin, draws the plan without
// running it, and Graphviz renders the drawing.

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace qv::test {
namespace {

const std::string kDemoPipeline =
    std::string(QV_TEST_SOURCE_DIR) + "/../examples/opcua_demo.jsonld";

TEST(DemoGraph, DrawnAndRendered) {
  ScratchDir dir;
  const std::string dot_path = dir.file("demo.dot");
  // No OPC UA server is needed: a dry run reads nothing.
  ProgramRun run =
      run_engine({"--pipeline", kDemoPipeline, "--steps", QV_STANDARD_CATALOG, "--plugins",
                  QV_STANDARD_PLUGIN_DIR, "--dry-run", "--graph", dot_path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const std::string dot = read_file(dot_path);
  const char* const kExpected[] = {
      "read\\nOpcuaReaderStep\\ (built-in)",  "store\\nTessaryParquetSinkStep\\ (built-in)",
      "temperature\\nJsonScalarToDoubleStep", "window\\nFifoWindowBufferStep",
      "stats\\nWindowStatisticsStep",         "[label=\"value \u2192 value\\nxsd:double\"]",
  };
  for (const char* text : kExpected)
    EXPECT_NE(dot.find(text), std::string::npos) << text << "\n" << dot;

  if (std::string why = dot_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  ProgramRun svg = render_svg(dot_path, dir.file("demo.svg"));
  EXPECT_EQ(svg.exit_code, 0) << svg.err;
  EXPECT_EQ(svg.err, "");
  EXPECT_NE(read_file(dir.file("demo.svg")).find("OpcuaReaderStep"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
