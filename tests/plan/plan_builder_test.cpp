/*
 * Checks the full build from a pipeline description to an execution plan: catalog lookup, choice
 * of a built-in or plugin entry, signature check, parameter binding, then connections and levels.
 * The fixture sets up a catalog, a type registry and a plugin host, and its build method runs
 * every pipeline twice, once from a kept description and once from one that is moved in, and
 * compares the results. The last successful plan stays in the fixture for the test to inspect.
 * Failures are compared by exact message, which also fixes the order in which the steps of the
 * build run.
 */
#include "plan/plan_builder.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "builtins/builtin_steps.h"
#include "catalog/step_signature.h"
#include "document/vocabulary.h"

namespace qv::plan {
namespace {

using catalog::ParameterDescriptor;
using catalog::PortDescriptor;
using catalog::StepDescriptor;
using catalog::StorageKind;
using document::PipelineConnection;
using document::PipelineNode;
using Levels = std::vector<std::vector<std::int32_t>>;

constexpr const char* kDouble = "http://www.w3.org/2001/XMLSchema#double";
constexpr const char* kJson = "http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON";

// Each of these IRIs stands for one stage of step resolution: kPlug passes them all, kUnregistered
// is in the catalog but not in the host, kBadSig and kNullSig are registered with a signature that
// can't match, and kMissing is in neither.
const std::string kPlug = "https://example.org/steps#Plug";
const std::string kUnregistered = "https://example.org/steps#Unregistered";
const std::string kBadSig = "https://example.org/steps#BadSig";
const std::string kNullSig = "https://example.org/steps#NullSig";
const std::string kMissing = "https://example.org/steps#Missing";
const std::string kOpcua = document::vocabulary_iri(document::kOpcuaReaderStepLocal);
const std::string kTessary = document::vocabulary_iri(document::kTessarySinkStepLocal);
// Differs from the real reader step only in letter case. It is in the catalog but not in the host,
// so it can resolve only if built-in IRIs were matched without regard to case.
const std::string kOpcuaLowerCase = "https://w3id.org/qv/qv#basic-io/opcuareaderstep";

std::string port_key(const char* local) {
  return std::string("https://example.org/ports#") + local;
}

PortDescriptor port(const char* local, StorageKind kind, const char* datatype) {
  return PortDescriptor{port_key(local), port_key(local), kind, datatype, false};
}

// Leaves the bounds and the default unset; at_least adds them where a case needs them.
ParameterDescriptor parameter(const char* key, StorageKind kind, bool required) {
  ParameterDescriptor p;
  p.iri = std::string("https://example.org/params#") + key;
  p.key = key;
  p.storage_kind = kind;
  p.required = required;
  return p;
}

// The bound is inclusive, and the default is given as JSON text, like the values in a pipeline.
// For parameter b this means a minimum of 0 and a default of 1.
ParameterDescriptor at_least(ParameterDescriptor p, double min, const char* default_json) {
  p.min_value = min;
  p.default_json = default_json;
  p.has_default = true;
  return p;
}

StepDescriptor step(const std::string& iri, std::vector<ParameterDescriptor> parameters,
                    std::vector<PortDescriptor> inputs, std::vector<PortDescriptor> outputs) {
  return StepDescriptor{iri, {}, std::move(parameters), std::move(inputs), std::move(outputs)};
}

// Gives the hand-made vtables a function to point to. The tests build plans and do not run them,
// so it has no work to do.
std::int32_t do_nothing(StepContext*, const Payload*, std::uint64_t, const Payload*, std::uint64_t,
                        Payload*, std::uint64_t) {
  return 0;
}

// A catalog, the shipped registry and steps registered with the host by hand,
// as a loaded plugin would have resolved them.
class PlanBuilderTest : public ::testing::Test {
 protected:
  // The catalog entries come first because signature_of reads the descriptor back from the
  // catalog.
  void SetUp() override {
    add(step(kPlug,
             {parameter("a", StorageKind::kI64, true),
              at_least(parameter("b", StorageKind::kF64, false), 0, "1")},
             {port("in", StorageKind::kF64, kDouble)},
             {port("json", StorageKind::kJson, kJson), port("out", StorageKind::kF64, kDouble)}));
    add(step(kUnregistered, {parameter("a", StorageKind::kI64, true)}, {}, {}));
    add(step(kBadSig, {parameter("a", StorageKind::kI64, true)}, {}, {}));
    add(step(kNullSig, {}, {}, {}));
    add(step(kOpcua, {parameter("endpoint", StorageKind::kString, true)}, {},
             {port("json", StorageKind::kJson, kJson)}));
    add(step(kTessary, {}, {port("in", StorageKind::kJson, kJson)}, {}));
    add(step(kOpcuaLowerCase, {}, {}, {}));

    // kBadSig is registered under the hash of kPlug, whose parameters and ports differ from its
    // own, so the comparison with its descriptor must fail. kNullSig has no signature at all and
    // must be refused with the same message.
    register_step(kPlug, signature_of(kPlug));
    register_step(kBadSig, signature_of(kPlug));
    register_step(kNullSig, nullptr);

    auto registry = catalog::load_type_registry();
    // A fatal failure here also keeps the test body from running, so no test works with an
    // unloaded registry.
    ASSERT_TRUE(registry) << registry.error();
    registry_ = std::move(*registry);
  }

  void add(StepDescriptor descriptor) {
    const std::string iri = descriptor.iri;
    catalog_[iri] = std::move(descriptor);
  }

  // Hashes the descriptor stored in the catalog, so the IRI must have been added before; at()
  // throws otherwise. The returned pointer stays valid as more signatures are added, because a
  // std::list does not move its existing elements.
  const char* signature_of(const std::string& iri) {
    sigs_.push_back(catalog::signature_hash_hex(catalog::build_step_signature(catalog_.at(iri))));
    return sigs_.back().c_str();
  }

  // The vtable keeps the bare sig pointer, so the text must live outside this call; signature_of
  // stores it in the fixture for that reason. Null is allowed and serves the kNullSig case.
  void register_step(const std::string& iri, const char* sig) {
    plugins::store_vtable(host_, iri, StepVTable{nullptr, sig, do_nothing, nullptr});
  }

  // Every case is built twice, from a spec that stays and from one given up
  // to the plan; both must come out the same.
  std::expected<void, std::string> build(std::vector<PipelineNode> nodes,
                                         std::vector<PipelineConnection> connections = {}) {
    document::PipelineSpec spec;
    spec.nodes = std::move(nodes);
    spec.connections = std::move(connections);
    spec.steps_paths = {"steps.jsonld"};
    spec.plugin_paths = {"plugins"};
    // The copy has to be taken before either build, since the second one empties it and the checks
    // below compare what is left with the original.
    document::PipelineSpec given = spec;
    auto built = build_execution_plan(spec, catalog_, registry_, host_, builtins::builtin_vtable);
    auto from_given = build_execution_plan(std::move(given), catalog_, registry_, host_,
                                           builtins::builtin_vtable);
    // These checks run before the result is looked at, so they hold for failing pipelines too: a
    // description that was moved in loses its nodes and connections even if the build ends in an
    // error. Its path lists are left alone.
    EXPECT_TRUE(given.nodes.empty());
    EXPECT_TRUE(given.connections.empty());
    EXPECT_EQ(given.steps_paths, spec.steps_paths);
    EXPECT_EQ(given.plugin_paths, spec.plugin_paths);
    EXPECT_EQ(built.has_value(), from_given.has_value());
    if (!built) {
      if (!from_given) {
        EXPECT_EQ(from_given.error(), built.error());
      }
      return std::unexpected(std::move(built.error()));
    }
    // Compares before the move on the next line, which takes the contents out of built. When a
    // build fails, this point is not reached and plan_ keeps the plan of the last success.
    if (from_given) expect_same_plan(*from_given, *built);
    plan_ = std::move(*built);
    return {};
  }

  // An ASSERT in here ends only this helper, not the calling test. The size checks must be fatal
  // because the loops index both plans with the same counter.
  static void expect_same_plan(const ExecutionPlan& actual, const ExecutionPlan& expected) {
    ASSERT_EQ(actual.nodes.size(), expected.nodes.size());
    for (std::size_t i = 0; i < actual.nodes.size(); ++i) {
      const PlanNode& a = actual.nodes[i];
      const PlanNode& e = expected.nodes[i];
      // The vtable is compared as a pointer: both builds use the same host and built-in lookup, so
      // a node must get the very same entry in each.
      EXPECT_EQ(std::tie(a.id, a.step_iri, a.builtin_kind, a.vtable, a.in_edges, a.out_edges),
                std::tie(e.id, e.step_iri, e.builtin_kind, e.vtable, e.in_edges, e.out_edges));
      EXPECT_EQ(a.descriptor->iri, e.descriptor->iri);
      ASSERT_EQ(a.values.size(), e.values.size());
      for (std::size_t v = 0; v < a.values.size(); ++v) {
        // Each plan holds its own copy of the parameter values, so the data pointers can differ.
        // The bytes are what must agree, and the explicit size keeps embedded zeros in the
        // comparison.
        const auto bytes = [](const Payload& p) {
          return std::string(static_cast<const char*>(p.data), p.size);
        };
        EXPECT_EQ(bytes(a.values[v]), bytes(e.values[v]));
      }
    }
    ASSERT_EQ(actual.edges.size(), expected.edges.size());
    for (std::size_t i = 0; i < actual.edges.size(); ++i) {
      const PlanEdge& a = actual.edges[i];
      const PlanEdge& e = expected.edges[i];
      EXPECT_EQ(std::tie(a.index, a.source_node_index, a.source_port_index, a.target_node_index,
                         a.target_port_index, a.label, a.source_port_key),
                std::tie(e.index, e.source_node_index, e.source_port_index, e.target_node_index,
                         e.target_port_index, e.label, e.source_port_key));
    }
    EXPECT_EQ(actual.levels, expected.levels);
  }

  catalog::StepCatalog catalog_;
  catalog::TypeRegistry registry_;
  plugins::PluginHost host_;
  std::list<std::string> sigs_;  // stable addresses for the vtables
  ExecutionPlan plan_;
};

// Parameter values are JSON text, so a string carries its own quotes: "\"x\"" is the string x,
// while "1" is a number.
PipelineNode node(const char* id, const std::string& step_iri,
                  std::map<std::string, std::string> parameters = {}) {
  return PipelineNode{id, step_iri, std::move(parameters), {}};
}

// The shortest valid kPlug node: it gives the required a and leaves b to its default.
PipelineNode plug(const char* id) { return node(id, kPlug, {{"a", "1"}}); }

// Builds full port keys and leaves the label empty. An unknown short name such as "nope" therefore
// shows up as a full IRI in the error message.
PipelineConnection connect(const char* source, const char* out, const char* target,
                           const char* in) {
  return PipelineConnection{source, port_key(out), target, port_key(in), ""};
}

// A pipeline that must be refused, with the complete text of the one error expected.
struct FailureCase {
  const char* name;
  std::vector<PipelineNode> nodes;
  std::vector<PipelineConnection> connections;
  std::string message;
};

// Several rows hold two mistakes, and the message shows which is found first. Each node goes
// through lookup, resolution, signature and parameters before the next node starts; connections
// follow after all nodes, and cycles come last. For example, b = -1 breaks its bound, but the
// missing a is reported because the descriptor lists a first. The rows use the IRI strings above
// while the table is initialized, so those definitions must stay ahead of it.
const FailureCase kFailureCases[] = {
    {"catalog lookup, in node order",
     {node("n1", kMissing), node("n2", kPlug, {{"a", "\"x\""}})},
     {},
     "Step not found in catalog: " + kMissing},
    {"an earlier node's parameter before a later node's step",
     {node("n1", kPlug, {{"a", "\"x\""}}), node("n2", kMissing)},
     {},
     "Failed to parse parameter 'a' for node n1"},
    {"resolution before parameters",
     {node("n1", kUnregistered)},
     {},
     "No plugin provides step: " + kUnregistered},
    {"signature before parameters",
     {node("n1", kBadSig)},
     {},
     "Signature mismatch for step: " + kBadSig},
    {"null signature", {node("n1", kNullSig)}, {}, "Signature mismatch for step: " + kNullSig},
    {"parameters in descriptor order",
     {node("n1", kPlug, {{"b", "-1"}})},
     {},
     "Missing required parameter 'a' for node n1"},
    {"bound of the second parameter",
     {node("n1", kPlug, {{"a", "1"}, {"b", "-1"}})},
     {},
     "Parameter 'b' on node n1 must be >= 0.000000"},
    {"connections only after all nodes",
     {plug("n1"), node("n2", kMissing)},
     {connect("ghost", "out", "n1", "in")},
     "Step not found in catalog: " + kMissing},
    {"unknown node",
     {plug("n1")},
     {connect("n1", "out", "ghost", "in")},
     "Connection references unknown node"},
    {"unknown output port",
     {plug("n1"), plug("n2")},
     {connect("n1", "nope", "n2", "in")},
     "Unknown output port key 'https://example.org/ports#nope' on node 'n1'"},
    {"json into double",
     {plug("n1"), plug("n2")},
     {connect("n1", "json", "n2", "in")},
     "Incompatible connection from node 'n1' port 'https://example.org/ports#json' to node 'n2' "
     "port 'https://example.org/ports#in' (output type "
     "'http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON', input type "
     "'http://www.w3.org/2001/XMLSchema#double'). Insert step "
     "'https://w3id.org/qv/qv#basic-io/JsonScalarToDoubleStep' between these ports."},
    {"cycle",
     {plug("n1"), plug("n2")},
     {connect("n1", "out", "n2", "in"), connect("n2", "out", "n1", "in")},
     "Pipeline has cycles (DAG check failed)"},
    {"self-loop",
     {plug("n1")},
     {connect("n1", "out", "n1", "in")},
     "Pipeline has cycles (DAG check failed)"},
    {"built-in IRI in another letter case is a plugin step",
     {node("r", kOpcuaLowerCase)},
     {},
     "No plugin provides step: " + kOpcuaLowerCase},
    {"built-in parameters are still checked",
     {node("r", kOpcua)},
     {},
     "Missing required parameter 'endpoint' for node r"},
};

TEST_F(PlanBuilderTest, FirstErrorWins) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    auto result = build(c.nodes, c.connections);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST_F(PlanBuilderTest, EmptyPipelineGivesEmptyPlan) {
  // Fills plan_ first. Without this the checks below would pass on the fixture's untouched plan;
  // now they show that an empty pipeline yields a plan that is really empty and replaces the old
  // one.
  ASSERT_TRUE(build({plug("n1"), plug("n2")}, {connect("n1", "out", "n2", "in")}));
  auto result = build({});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(plan_.nodes.empty());
  EXPECT_TRUE(plan_.edges.empty());
  EXPECT_TRUE(plan_.levels.empty());
  EXPECT_TRUE(plan_.parameter_storage.empty());
}

TEST_F(PlanBuilderTest, BuiltInNodesGetTheEnginesOwnEntriesNotAPlugins) {
  auto result =
      build({node("read", kOpcua, {{"endpoint", "\"opc.tcp://host\""}}), node("store", kTessary)},
            {connect("read", "json", "store", "in")});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(plan_.nodes.size(), 2u);
  for (const PlanNode& n : plan_.nodes) {
    EXPECT_EQ(n.builtin_kind, kBuiltinStep);
    ASSERT_NE(n.vtable, nullptr);
    // Pointer equality shows that the node uses the engine's own table entry and not a copy.
    EXPECT_EQ(n.vtable, builtins::builtin_vtable(n.step_iri));
    EXPECT_NE(n.vtable->call, nullptr);
    EXPECT_NE(n.vtable->validate, nullptr);
  }
  EXPECT_NE(plan_.nodes[0].vtable, plan_.nodes[1].vtable);
  // Nothing was registered with the host for this IRI and the build adds nothing, so the entry
  // can't have come from a plugin.
  EXPECT_EQ(host_.cached_vtable(kOpcua), nullptr);
  ASSERT_EQ(plan_.nodes[0].values.size(), 1u);
  // The value is stored decoded: the 16 characters of the quoted JSON text become 14 bytes without
  // the quotes. The string is built from data and size, so the check doesn't rely on a terminating
  // zero.
  EXPECT_EQ(std::string(static_cast<const char*>(plan_.nodes[0].values[0].data),
                        plan_.nodes[0].values[0].size),
            "opc.tcp://host");
  EXPECT_EQ(plan_.levels, (Levels{{0}, {1}}));
}

TEST_F(PlanBuilderTest, NodesAreBoundAndConnected) {
  auto result = build({plug("n1"), node("n2", kPlug, {{"a", "2"}, {"b", "0.5"}}), plug("n3")},
                      {connect("n1", "out", "n2", "in"), connect("n1", "out", "n3", "in"),
                       connect("n2", "out", "n3", "in")});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(plan_.nodes.size(), 3u);
  // All three nodes run the same step, so they must share this one cached entry.
  const StepVTable* shared = host_.cached_vtable(kPlug);
  ASSERT_NE(shared, nullptr);
  for (const PlanNode& n : plan_.nodes) {
    EXPECT_EQ(n.step_iri, kPlug);
    EXPECT_EQ(n.builtin_kind, kPluginStep);
    EXPECT_EQ(n.vtable, shared);
    EXPECT_EQ(n.descriptor->iri, kPlug);
    EXPECT_EQ(n.step_threads, 1u);
    EXPECT_EQ(n.reserved_threads, 1u);
    // Every parameter gets a value even when the pipeline leaves it out: n1 and n3 give only a,
    // yet have two values, with b taken from its default.
    EXPECT_EQ(n.values.size(), n.descriptor->parameters.size());
  }
  EXPECT_EQ(plan_.nodes[1].id, "n2");
  // Values follow the order of the descriptor's parameters, so index 0 is a, an integer, and index
  // 1 is b, a double.
  EXPECT_EQ(plan_.nodes[1].values[0].storage_kind, QV_STORAGE_I64);
  EXPECT_EQ(plan_.nodes[1].values[1].storage_kind, QV_STORAGE_F64);
  EXPECT_EQ(plan_.edges.size(), 3u);
  EXPECT_EQ(plan_.nodes[0].out_edges, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(plan_.nodes[2].in_edges, (std::vector<std::int32_t>{1, 2}));
  // n3 is fed by n1 directly and also by n2, so it has to wait for the longer path and lands in
  // level 2, not beside n2 in level 1.
  EXPECT_EQ(plan_.levels, (Levels{{0}, {1}, {2}}));
}

// A repeated id is not an error: both nodes stay in the plan, but the connection attaches to the
// later one, at index 1. The earlier one has no edges and so still sits in level 0, while y
// follows in level 1.
TEST_F(PlanBuilderTest, DuplicateIdsConnectToTheLaterNode) {
  auto result = build({plug("x"), plug("x"), plug("y")}, {connect("x", "out", "y", "in")});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(plan_.nodes.size(), 3u);
  ASSERT_EQ(plan_.edges.size(), 1u);
  EXPECT_EQ(plan_.edges[0].source_node_index, 1);
  EXPECT_TRUE(plan_.nodes[0].out_edges.empty());
  EXPECT_EQ(plan_.nodes[1].out_edges, std::vector<std::int32_t>{0});
  EXPECT_EQ(plan_.levels, (Levels{{0, 1}, {2}}));
}

struct BuiltinCase {
  std::string iri;
  std::int32_t kind;
};

// Only the complete IRI counts as built-in. A different letter case, a trailing slash or space,
// another scheme, a prefixed or shortened form and a different step in the same namespace all give
// 0. The IRIs are spelled out here instead of being put together from the vocabulary constants, so
// a change to those constants would be noticed.
TEST(BuiltinKindOf, ExactIrisOnly) {
  const BuiltinCase cases[] = {
      {"https://w3id.org/qv/qv#basic-io/OpcuaReaderStep", 1},
      {"https://w3id.org/qv/qv#basic-sinks/TessaryParquetSinkStep", 1},
      {"https://w3id.org/qv/qv#basic-io/opcuareaderstep", 0},
      {"https://w3id.org/qv/qv#basic-io/OpcuaReaderStep/", 0},
      {"https://w3id.org/qv/qv#basic-io/OpcuaReaderStep ", 0},
      {"http://w3id.org/qv/qv#basic-io/OpcuaReaderStep", 0},
      {"qv:basic-io/OpcuaReaderStep", 0},
      {"basic-io/OpcuaReaderStep", 0},
      {"https://w3id.org/qv/qv#basic-signal/FifoWindowBufferStep", 0},
      {"https://w3id.org/qv/qv#", 0},
      {"", 0},
  };
  for (const BuiltinCase& c : cases) {
    SCOPED_TRACE(c.iri);
    EXPECT_EQ(builtin_kind_of(c.iri), c.kind);
  }
}

}  // namespace
}  // namespace qv::plan
