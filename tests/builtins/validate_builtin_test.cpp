// Validation of built-in nodes before an iteration.

#include <functional>

#include <gtest/gtest.h>

#include "builtins/builtin_steps.h"
#include "builtins/builtins_support.h"

namespace qv::test {
namespace {

// Builds a node for each case, passes it to validate_builtin and compares the messages that were
// collected. Problems with parameters are reported through the DiagnosticList while the return
// value stays 0; the code 2 is for a node that is not a built-in. The nodes here declare no ports,
// and the valid ones still pass, so a clean result says nothing about port mappings.
constexpr const char* kSink = "basic-sinks/TessaryParquetSinkStep";
constexpr const char* kReader = "basic-io/OpcuaReaderStep";

struct ValidateCase {
  const char* name;
  const char* step;
  std::function<void(NodeBuilder&)> build;
  std::vector<std::string> diagnostics;
};

const std::string kNodes = R"({"ns=2;s=A":"a"})";

// A parameter that is declared but has no value is reported as missing. A missing parameter also
// hides the emptiness checks: without nodes, an empty endpoint is not mentioned. When both are
// present and empty, both are listed, endpoint first. The id made from "ok\0/x" has five bytes but
// ends at the zero byte for the store, so it is judged as "ok" and the slash does not matter.
const ValidateCase kValidateCases[] = {
    {"sink ok", kSink, [](NodeBuilder& b) { b.param("pipelineId", "demo"); }, {}},
    {"sink without pipelineId declared",
     kSink,
     [](NodeBuilder& b) { b.param("workspaceRoot", "w"); },
     {"Missing pipelineId parameter for built-in tessary sink"}},
    {"sink pipelineId beyond the values",
     kSink,
     [](NodeBuilder& b) { b.declared_only("pipelineId"); },
     {"Missing pipelineId parameter for built-in tessary sink"}},
    {"sink empty pipelineId",
     kSink,
     [](NodeBuilder& b) { b.param("pipelineId", ""); },
     {"pipelineId must be a non-empty string for built-in tessary sink"}},
    {"sink pipelineId the store refuses",
     kSink,
     [](NodeBuilder& b) { b.param("pipelineId", "."); },
     {"pipelineId is refused by the tessary store for built-in tessary sink: pipeline id '.' is "
      "not a directory name"}},
    {"sink pipelineId with a control byte",
     kSink,
     [](NodeBuilder& b) { b.param("pipelineId", "line\n2"); },
     {"pipelineId is refused by the tessary store for built-in tessary sink: pipeline id "
      "'line\\x0a2' contains a control character"}},
    {"sink pipelineId cut at a zero byte, as the store receives it",
     kSink,
     [](NodeBuilder& b) { b.param("pipelineId", std::string("ok\0/x", 5)); },
     {}},
    {"reader ok",
     kReader,
     [](NodeBuilder& b) {
       // The nodes text is marked as JSON here, while the next case gives the same text without
       // that mark. Both are accepted.
       b.param("endpoint", "opc.tcp://h:4840").param("nodes", kNodes, QV_STORAGE_JSON);
     },
     {}},
    {"reader nodes as string text",
     kReader,
     [](NodeBuilder& b) { b.param("endpoint", "e").param("nodes", kNodes); },
     {}},
    {"reader without endpoint",
     kReader,
     [](NodeBuilder& b) { b.param("nodes", kNodes); },
     {"Missing endpoint parameter for built-in OPC UA reader"}},
    {"reader without nodes, empty endpoint",
     kReader,
     [](NodeBuilder& b) { b.param("endpoint", ""); },
     {"Missing nodes parameter for built-in OPC UA reader"}},
    {"reader nodes beyond the values",
     kReader,
     [](NodeBuilder& b) { b.param("endpoint", "e").declared_only("nodes"); },
     {"Missing nodes parameter for built-in OPC UA reader"}},
    {"reader empty endpoint",
     kReader,
     [](NodeBuilder& b) { b.param("endpoint", "").param("nodes", kNodes); },
     {"endpoint must be a non-empty string for built-in OPC UA reader"}},
    {"reader empty nodes object",
     kReader,
     [](NodeBuilder& b) { b.param("endpoint", "e").param("nodes", "{}"); },
     {"nodes must be a non-empty JSON object for built-in OPC UA reader"}},
    {"reader nodes member with a number",
     kReader,
     [](NodeBuilder& b) { b.param("endpoint", "e").param("nodes", R"({"a":1})"); },
     {"nodes must be a non-empty JSON object for built-in OPC UA reader"}},
    {"reader nodes array",
     kReader,
     [](NodeBuilder& b) { b.param("endpoint", "e").param("nodes", "[]"); },
     {"nodes must be a non-empty JSON object for built-in OPC UA reader"}},
    {"reader empty endpoint and empty nodes",
     kReader,
     [](NodeBuilder& b) { b.param("endpoint", "").param("nodes", "{}"); },
     {"endpoint must be a non-empty string for built-in OPC UA reader",
      "nodes must be a non-empty JSON object for built-in OPC UA reader"}},
    {"other built-in IRI", "basic-io/SomethingElse", [](NodeBuilder&) {}, {}},
};

TEST(ValidateBuiltin, Cases) {
  for (const ValidateCase& c : kValidateCases) {
    SCOPED_TRACE(c.name);
    NodeBuilder b("n", c.step);
    c.build(b);
    TestAllocator memory;
    // The list gets its memory from this allocator, so the allocator has to outlive every use of
    // the items.
    DiagnosticList list = memory.diagnostics();
    // The result is 0 even in the cases that expect problems, so a caller has to look at the list
    // and not just at the code.
    ASSERT_EQ(builtins::validate_builtin(b.node, &list), 0);
    EXPECT_EQ(messages_of(list), c.diagnostics);
    for (std::uint64_t i = 0; i < list.count; ++i) EXPECT_EQ(list.items[i].severity, 2);
  }
}

TEST(ValidateBuiltin, PluginNodeIsRefusedWithoutDiagnostics) {
  NodeBuilder b("n", kSink);
  // The step name still says sink, so only this field makes it a plugin node. The node also lacks
  // a pipelineId, and the empty list shows that its parameters were not looked at.
  b.node.builtin_kind = plan::kPluginStep;
  TestAllocator memory;
  DiagnosticList list = memory.diagnostics();
  EXPECT_EQ(builtins::validate_builtin(b.node, &list), 2);
  EXPECT_EQ(list.count, 0u);
  // The refusal does not touch the allocator at all.
  EXPECT_EQ(memory.calls, 0);
}

TEST(ValidateBuiltin, WithoutAnAllocatorProblemsAreNotRecorded) {
  // This node has no pipelineId, which is a reported problem when the list can grow. Here the
  // result is 0 with an empty list, so a caller without an allocator cannot take that as proof of
  // a valid node.
  NodeBuilder b("n", kSink);
  DiagnosticList list{nullptr, 0, 0, nullptr};
  EXPECT_EQ(builtins::validate_builtin(b.node, &list), 0);
  EXPECT_EQ(list.count, 0u);
  // A null list is accepted too and gives the same result.
  EXPECT_EQ(builtins::validate_builtin(b.node, nullptr), 0);
}

}  // namespace
}  // namespace qv::test
