/*
 * Checks how a pipeline's connections become typed edges between plan nodes, and how those edges
 * sort the nodes into levels. Small builders make a registry, a two-node plan and connections;
 * connect_nodes then resolves node ids and ports, checks the datatypes, and fills in the plan's
 * edges, the nodes' edge lists and the levels. Because it writes into the plan, every test case
 * starts from a new one, while the registry is only read. The port indexes expected in the tables
 * are positions in the port lists of test_plan, so those lists and the tables must change
 * together. The lookup helpers and the level computation are also tested on their own.
 */
#include "plan/connections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/json_text.h"
#include "document/vocabulary.h"

namespace qv::plan {
namespace {

using catalog::PortDescriptor;
using catalog::StorageKind;
using document::PipelineConnection;
using Levels = std::vector<std::vector<std::int32_t>>;

// These IRIs are written out again inside kRegistryText, where a port's datatype is looked up. A
// change to one must be made in both places.
constexpr const char* kDouble = "http://www.w3.org/2001/XMLSchema#double";
constexpr const char* kString = "http://www.w3.org/2001/XMLSchema#string";
constexpr const char* kJson = "http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON";
constexpr const char* kVector = "https://w3id.org/qv/qv#VectorF64";
// Shares the string storage kind with kString but has an empty compatibility list, so a lonely
// output is refused by a lonely input. That shows equal datatypes alone do not make a connection
// valid.
constexpr const char* kLonely = "https://example.org/types#Lonely";
// A number into JSON: the remedy is the standard step that turns it into rows.
constexpr const char* kNumberToRowHint =
    ". Insert step 'https://w3id.org/qv/qv#basic-io/NumberToRowStep' between these ports.";

// Each type feeds itself, except Lonely, which feeds nothing.
constexpr const char* kRegistryText = R"({"datatypes": [
  {"id": "double", "storage_kind": "QV_STORAGE_F64", "compatible_output_to_input_ids": ["double"],
   "port": {"canonical_iri": "http://www.w3.org/2001/XMLSchema#double",
            "aliases": ["http://www.w3.org/2001/XMLSchema#double"]}},
  {"id": "string", "storage_kind": "QV_STORAGE_STRING", "compatible_output_to_input_ids": ["string"],
   "port": {"canonical_iri": "http://www.w3.org/2001/XMLSchema#string",
            "aliases": ["http://www.w3.org/2001/XMLSchema#string"]}},
  {"id": "json", "storage_kind": "QV_STORAGE_JSON", "compatible_output_to_input_ids": ["json"],
   "port": {"canonical_iri": "http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON",
            "aliases": ["http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON"]}},
  {"id": "vector", "storage_kind": "QV_STORAGE_VECTOR_F64", "compatible_output_to_input_ids": ["vector"],
   "port": {"canonical_iri": "https://w3id.org/qv/qv#VectorF64",
            "aliases": ["https://w3id.org/qv/qv#VectorF64"]}},
  {"id": "lonely", "storage_kind": "QV_STORAGE_STRING", "compatible_output_to_input_ids": [],
   "port": {"canonical_iri": "https://example.org/types#Lonely",
            "aliases": ["https://example.org/types#Lonely"]}}
]})";

// Uses EXPECT because the ASSERT macros need a function that returns void. The streamed
// registry.error() is evaluated only when the check fails, so it is not called on a registry that
// loaded. If reading fails, the failure is recorded and the caller gets an empty registry.
catalog::TypeRegistry test_registry() {
  auto document = document::parse_json_strict(kRegistryText);
  EXPECT_TRUE(document.has_value());
  auto registry = catalog::read_type_registry(*document);
  EXPECT_TRUE(registry.has_value()) << registry.error();
  return registry ? *registry : catalog::TypeRegistry{};
}

std::string port_key(const char* local) {
  return std::string("https://example.org/ports#") + local;
}

// Puts the same IRI in the first two descriptor fields. An empty datatype stands for an untyped
// port, which the cases below connect without a registry entry.
PortDescriptor port(const char* local, StorageKind kind, const char* datatype, bool multi = false) {
  return PortDescriptor{port_key(local), port_key(local), kind, datatype, multi};
}

// Sets only the id and the port lists and leaves every other plan field at its default. The
// descriptor is held through a shared pointer to const, so it is built completely before it is
// wrapped.
PlanNode node(const char* id, std::vector<PortDescriptor> inputs,
              std::vector<PortDescriptor> outputs) {
  PlanNode n;
  n.id = id;
  catalog::StepDescriptor descriptor;
  descriptor.inputs = std::move(inputs);
  descriptor.outputs = std::move(outputs);
  n.descriptor = std::make_shared<const catalog::StepDescriptor>(std::move(descriptor));
  return n;
}

// Ports listed in key order, as the catalog keeps them.
ExecutionPlan test_plan() {
  // The push order fixes the node indexes: src is 0 and dst is 1, the same numbers the tests pass
  // in their NodeIdIndex.
  ExecutionPlan plan;
  // Output indexes by position: json 0, lonely 1, out 2, raw 3, text 4, vec 5. A port inserted in
  // the middle shifts the expected source_port of the cases after it.
  plan.nodes.push_back(
      node("src", {},
           {port("json", StorageKind::kJson, kJson), port("lonely", StorageKind::kString, kLonely),
            port("out", StorageKind::kF64, kDouble), port("raw", StorageKind::kNone, ""),
            port("text", StorageKind::kString, kString),
            port("vec", StorageKind::kVectorF64, kVector)}));
  // Input indexes by position: any 0, in 1, lonely 2, merge 3, single 4, vec 5. The inputs merge
  // and single are both JSON and differ, apart from their names, only in the multi flag, so a pair
  // of cases can show what that flag changes.
  plan.nodes.push_back(node(
      "dst",
      {port("any", StorageKind::kNone, ""), port("in", StorageKind::kF64, kDouble),
       port("lonely", StorageKind::kString, kLonely),
       port("merge", StorageKind::kJson, kJson, true), port("single", StorageKind::kJson, kJson),
       port("vec", StorageKind::kVectorF64, kVector)},
      {}));
  return plan;
}

// Takes the two ports first because they vary most, then reorders them into the source, source
// port, target, target port order of PipelineConnection. Without further arguments the connection
// runs from src to dst and has no label.
PipelineConnection connection(std::string source_port, std::string target_port,
                              std::string label = "", std::string source = "src",
                              std::string target = "dst") {
  return PipelineConnection{std::move(source), std::move(source_port), std::move(target),
                            std::move(target_port), std::move(label)};
}

// Builds the message up to the closing parenthesis, for nodes src and dst only. Cases that expect
// a suggested step append it, and cases without one compare against this text alone, so an
// unwanted hint would fail them.
std::string incompatible(const char* out, const char* in, const char* out_type,
                         const char* in_type) {
  return "Incompatible connection from node 'src' port '" + port_key(out) +
         "' to node 'dst' port '" + port_key(in) + "' (output type '" + out_type +
         "', input type '" + in_type + "')";
}

// One connection with its expected outcome. A failing case is judged by its message and a passing
// one by the ports and label, so the fields of the other outcome are not looked at.
struct ConnectCase {
  const char* name;
  PipelineConnection connection;
  bool ok;
  std::string message;           // if not ok
  std::int32_t source_port = 0;  // if ok
  std::int32_t target_port = 0;
  std::string label = "";
};

// The cases also fix the order of checks: nodes before ports, and the output port before the input
// port. A multi JSON input takes double and lonely outputs although the registry lists neither for
// JSON, but a vector still needs a registry entry and is refused. If either port has no datatype,
// the connection passes.
const ConnectCase kConnectCases[] = {
    {"same datatype listed", connection(port_key("out"), port_key("in")), true, "", 2, 1, "out"},
    {"json into double suggests the conversion step", connection(port_key("json"), port_key("in")),
     false,
     incompatible("json", "in", kJson, kDouble) +
         ". Insert step 'https://w3id.org/qv/qv#basic-io/JsonScalarToDoubleStep' between these "
         "ports."},
    {"string into double", connection(port_key("text"), port_key("in")), false,
     incompatible("text", "in", kString, kDouble)},
    {"same datatype not listed", connection(port_key("lonely"), port_key("lonely")), false,
     incompatible("lonely", "lonely", kLonely, kLonely)},
    {"double into multi json input", connection(port_key("out"), port_key("merge")), true, "", 2, 3,
     "out"},
    {"lonely into multi json input", connection(port_key("lonely"), port_key("merge")), true, "", 1,
     3, "lonely"},
    {"vector into multi json input asks the registry",
     connection(port_key("vec"), port_key("merge")), false,
     incompatible("vec", "merge", kVector, kJson) + kNumberToRowHint},
    {"double into single json input", connection(port_key("out"), port_key("single")), false,
     incompatible("out", "single", kDouble, kJson) + kNumberToRowHint},
    {"vector into vector", connection(port_key("vec"), port_key("vec")), true, "", 5, 5, "vec"},
    {"output without datatype", connection(port_key("raw"), port_key("lonely")), true, "", 3, 2,
     "raw"},
    {"input without datatype", connection(port_key("lonely"), port_key("any")), true, "", 1, 0,
     "lonely"},
    {"ports by local name", connection("out", "in"), true, "", 2, 1, "out"},
    {"local name from another namespace", connection("https://other.org/x/out", "urn:y#in"), true,
     "", 2, 1, "out"},
    {"target label wins", connection(port_key("out"), port_key("in"), "gain"), true, "", 2, 1,
     "gain"},
    {"unknown output port", connection("https://example.org/ports#nope", port_key("in")), false,
     "Unknown output port key 'https://example.org/ports#nope' on node 'src'"},
    {"colon is no separator", connection("urn:x:out", port_key("in")), false,
     "Unknown output port key 'urn:x:out' on node 'src'"},
    {"unknown input port", connection(port_key("out"), "nope"), false,
     "Unknown input port key 'nope' on node 'dst'"},
    {"output port reported first", connection("nope", "nope"), false,
     "Unknown output port key 'nope' on node 'src'"},
    {"unknown source node", connection(port_key("out"), port_key("in"), "", "ghost"), false,
     "Connection references unknown node"},
    {"unknown target node before ports", connection("nope", "nope", "", "src", "ghost"), false,
     "Connection references unknown node"},
    {"node ids are case-sensitive", connection(port_key("out"), port_key("in"), "", "SRC"), false,
     "Connection references unknown node"},
};

// Runs each table row as the only connection of a new plan, so the edge it makes is always edge 0.
TEST(ConnectNodes, OneConnection) {
  const catalog::TypeRegistry registry = test_registry();
  for (const ConnectCase& c : kConnectCases) {
    SCOPED_TRACE(c.name);
    ExecutionPlan plan = test_plan();
    const NodeIdIndex ids{{"src", 0}, {"dst", 1}};
    auto result = connect_nodes({c.connection}, ids, registry, plan);
    // Must be fatal: the lines after it read either result.error() or the first edge, and each is
    // valid for one outcome only. The conditional keeps error() from being called on a success.
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
    if (!c.ok) {
      EXPECT_EQ(result.error(), c.message);
      continue;
    }
    ASSERT_EQ(plan.edges.size(), 1u);
    const PlanEdge& edge = plan.edges[0];
    EXPECT_EQ(edge.index, 0u);
    EXPECT_EQ(edge.source_node_index, 0);
    EXPECT_EQ(edge.target_node_index, 1);
    EXPECT_EQ(edge.source_port_index, c.source_port);
    EXPECT_EQ(edge.target_port_index, c.target_port);
    EXPECT_EQ(edge.label, c.label);
    EXPECT_EQ(edge.source_port_key, c.connection.source_port);
    EXPECT_EQ(plan.levels, (Levels{{0}, {1}}));
  }
}

// The first connection is valid, the second has mismatched types and the third names no port.
// Getting the second one's error shows that each connection is resolved and type-checked before
// the next is looked at; resolving all ports up front would report "nope" instead.
TEST(ConnectNodes, FirstFailingConnectionEndsThePass) {
  const catalog::TypeRegistry registry = test_registry();
  ExecutionPlan plan = test_plan();
  auto result = connect_nodes(
      {connection(port_key("out"), port_key("in")), connection(port_key("text"), port_key("in")),
       connection("nope", port_key("in"))},
      {{"src", 0}, {"dst", 1}}, registry, plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), incompatible("text", "in", kString, kDouble));
}

TEST(ConnectNodes, EdgesAreRecordedAtBothNodesInOrder) {
  const catalog::TypeRegistry registry = test_registry();
  ExecutionPlan plan = test_plan();
  // The same output twice into one node, plus a multi-input fan-in.
  auto result = connect_nodes(
      {connection(port_key("out"), port_key("in")), connection(port_key("out"), port_key("merge")),
       connection(port_key("text"), port_key("merge"))},
      {{"src", 0}, {"dst", 1}}, registry, plan);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(plan.edges.size(), 3u);
  // An edge's index equals its position in plan.edges, which is what lets the nodes refer to edges
  // by number.
  for (std::size_t i = 0; i < plan.edges.size(); ++i) EXPECT_EQ(plan.edges[i].index, i);
  // These lists hold edge indexes, not node indexes. All three edges lead to the same node, and
  // each is still listed separately at both ends.
  EXPECT_EQ(plan.nodes[0].out_edges, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(plan.nodes[0].in_edges, std::vector<std::int32_t>{});
  EXPECT_EQ(plan.nodes[1].in_edges, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(plan.levels, (Levels{{0}, {1}}));
}

// The loop joins a double output to a double input, so ports and types are accepted and only the
// cycle check can refuse it.
TEST(ConnectNodes, CyclesAreRefused) {
  const catalog::TypeRegistry registry = test_registry();
  ExecutionPlan plan;
  plan.nodes.push_back(node("loop", {port("in", StorageKind::kF64, kDouble)},
                            {port("out", StorageKind::kF64, kDouble)}));
  auto result =
      connect_nodes({connection("out", "in", "", "loop", "loop")}, {{"loop", 0}}, registry, plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Pipeline has cycles (DAG check failed)");
}

// With no edges, neither node waits for the other, so both land in level 0. A plan without nodes
// gets no levels at all, rather than one empty level.
TEST(ConnectNodes, NoConnectionsGiveOneLevel) {
  const catalog::TypeRegistry registry = test_registry();
  ExecutionPlan plan = test_plan();
  ASSERT_TRUE(connect_nodes({}, {{"src", 0}, {"dst", 1}}, registry, plan));
  EXPECT_TRUE(plan.edges.empty());
  EXPECT_EQ(plan.levels, (Levels{{0, 1}}));

  ExecutionPlan empty;
  ASSERT_TRUE(connect_nodes({}, {}, registry, empty));
  EXPECT_TRUE(empty.levels.empty());
}

// The local name is what follows the last '#' or '/', whichever comes later, so "a#b/c" and
// "a/b#c" both give "c". A colon does not split, text without a separator is returned whole, and a
// trailing separator gives an empty name.
TEST(LocalName, Cases) {
  struct Case {
    const char* text;
    const char* local;
  };
  const Case cases[] = {
      {"https://example.org/a#out", "out"},
      {"https://example.org/a/out", "out"},
      {"a#b/c", "c"},
      {"a/b#c", "c"},
      {"plain", "plain"},
      {"urn:x:y", "urn:x:y"},
      {"ends#", ""},
      {"ends/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(local_name(c.text), c.local);
  }
}

// The second port's exact key also matches the first port by local name, so the answer 1 proves
// that all ports are tried for an exact match before any is tried by local name. Among local
// matches the first port wins, letter case counts, and -1 means no match.
TEST(FindPortIndex, ExactKeyBeforeLocalName) {
  const std::vector<PortDescriptor> ports = {
      {"", "https://a.org/p#x", StorageKind::kNone, "", false},
      {"", "https://b.org/p#x", StorageKind::kNone, "", false},
      {"", "y", StorageKind::kNone, "", false},
  };
  EXPECT_EQ(find_port_index(ports, "https://b.org/p#x"), 1);
  EXPECT_EQ(find_port_index(ports, "https://c.org/p#x"), 0);
  EXPECT_EQ(find_port_index(ports, "x"), 0);
  EXPECT_EQ(find_port_index(ports, "https://c.org/y"), 2);
  EXPECT_EQ(find_port_index(ports, "X"), -1);
  EXPECT_EQ(find_port_index({}, "x"), -1);
}

// The second "a" overwrites the first, so three nodes give two entries and "a" maps to 2.
// Connections that use a repeated id therefore attach to its last node.
TEST(IndexNodeIds, LaterNodeWins) {
  std::vector<document::PipelineNode> nodes(3);
  nodes[0].id = "a";
  nodes[1].id = "b";
  nodes[2].id = "a";
  const NodeIdIndex index = index_node_ids(nodes);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a"), 2);
  EXPECT_EQ(index.at("b"), 1);
}

// Fills in only the two node indexes, the part of an edge that the level cases vary.
PlanEdge edge(std::int32_t source, std::int32_t target) {
  PlanEdge e;
  e.source_node_index = source;
  e.target_node_index = target;
  return e;
}

struct LevelCase {
  const char* name;
  std::size_t node_count;
  std::vector<PlanEdge> edges;
  bool ok;
  Levels levels;  // if ok
};

// A node is placed one level after the last of its predecessors. Within a later level the order is
// that of release: with edges 1 to 2 and 0 to 3, node 0 is handled first and frees 3, then node 1
// frees 2, giving {3, 2}. The computation fails as a whole if a node can't be placed or an edge
// index lies outside the node range, such as 2 when there are two nodes.
const LevelCase kLevelCases[] = {
    {"documented example",
     4,
     {edge(0, 2), edge(1, 2), edge(2, 3), edge(0, 3)},
     true,
     {{0, 1}, {2}, {3}}},
    {"levels follow edges, not document order", 3, {edge(2, 1), edge(1, 0)}, true, {{2}, {1}, {0}}},
    {"no edges", 3, {}, true, {{0, 1, 2}}},
    {"no nodes", 0, {}, true, {}},
    {"later waves in ready order", 4, {edge(1, 2), edge(0, 3)}, true, {{0, 1}, {3, 2}}},
    {"successors in edge order", 3, {edge(0, 2), edge(0, 1)}, true, {{0}, {2, 1}}},
    {"parallel edges count once each", 2, {edge(0, 1), edge(0, 1)}, true, {{0}, {1}}},
    {"diamond", 4, {edge(0, 1), edge(0, 2), edge(1, 3), edge(2, 3)}, true, {{0}, {1, 2}, {3}}},
    {"self-loop", 2, {edge(0, 1), edge(1, 1)}, false, {}},
    {"two-node cycle beside a free node", 3, {edge(0, 1), edge(1, 0)}, false, {}},
    {"cycle downstream", 4, {edge(0, 1), edge(1, 2), edge(2, 3), edge(3, 1)}, false, {}},
    {"edge naming no node", 2, {edge(0, 2)}, false, {}},
    {"negative node index", 2, {edge(-1, 0)}, false, {}},
};

TEST(ComputeLevels, Waves) {
  for (const LevelCase& c : kLevelCases) {
    SCOPED_TRACE(c.name);
    // Starts with a leftover level so that a success must replace the old contents. The case
    // without nodes would otherwise pass even if the output were never touched. After a failure
    // the contents are not checked.
    Levels levels = {{99}};
    const bool placed = compute_levels(c.node_count, c.edges, levels);
    ASSERT_EQ(placed, c.ok);
    if (c.ok) {
      EXPECT_EQ(levels, c.levels);
    }
  }
}

}  // namespace
}  // namespace qv::plan
