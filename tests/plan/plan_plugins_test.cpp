// Plan building against real plugin libraries and the catalogs their
// signature headers were generated from.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "builtins/builtin_steps.h"
#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "plan/plan_builder.h"
#include "platform/library.h"
#include "plugins/plugin_host.h"
#include "support/test_support.h"

namespace qv::plan {
namespace {

using document::PipelineNode;

// Builds execution plans for one-node pipelines from two real plugin libraries, then checks the
// bytes a step receives, the errors that stop a binding, and that a finished plan outlives a
// second plugin load. SetUp fills the catalog, type registry and plugin host; build() stores a
// plan in plan_; run_recorder() calls the bound entry point and reads the recording back through
// functions the library exports. The recording lives in the library, not in the fixture, so it
// reflects the latest call.
const std::string kPlanSteps = "https://w3id.org/qv/qv#test/plan/";
// Must stay below kPlanSteps: namespace-scope objects in one file are initialized in the order of
// their definitions.
const std::string kRecorder = kPlanSteps + "RecorderStep";

std::string catalog_path(const char* name) {
  return std::string(QV_TEST_SOURCE_DIR) + "/plugins/test_plugins/" + name + ".jsonld";
}

// Gives the value's bytes in this machine's own byte order, the form a step reads from memory. T
// must be trivially copyable. On a little-endian machine 2.5 becomes six zero bytes, then 04 and
// 40.
template <typename T>
std::string bytes_of(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// What the recorder step saw of one parameter.
struct Received {
  std::int32_t kind = -1;
  bool has_data = false;
  std::string bytes;
};

using CountFn = std::uint64_t (*)();
using ParameterFn = const char* (*)(std::uint64_t, std::int32_t*, std::int32_t*, std::uint64_t*);
using CountValueFn = std::int64_t (*)();

class PlanPluginsTest : public ::testing::Test {
 protected:
  // googletest makes a new fixture for each test, and a fatal failure here skips the test body, so
  // tests may rely on catalog, registry and host being loaded.
  void SetUp() override {
    // The libraries must be in the scratch directory before load_plugins() is pointed at it below.
    test::copy_test_plugin("plan_recorder", scratch_.path());
    test::copy_test_plugin("plan_bad_sig", scratch_.path());
    auto catalog =
        catalog::load_step_catalog({catalog_path("plan_recorder"), catalog_path("plan_bad_sig")});
    ASSERT_TRUE(catalog) << catalog.error();
    catalog_ = std::move(*catalog);
    auto registry = catalog::load_type_registry();
    ASSERT_TRUE(registry) << registry.error();
    registry_ = std::move(*registry);
    auto loaded = plugins::load_plugins(host_, {scratch_.path().string()}, false);
    ASSERT_TRUE(loaded) << loaded.error();
  }

  // A successful build replaces plan_, so a reference to a node of the previous plan must not be
  // used afterwards. On failure plan_ keeps what it held and only the error text is returned.
  std::expected<void, std::string> build(std::vector<PipelineNode> nodes) {
    document::PipelineSpec spec;
    spec.nodes = std::move(nodes);
    auto built = build_execution_plan(spec, catalog_, registry_, host_, builtins::builtin_vtable);
    if (!built) return std::unexpected(std::move(built.error()));
    plan_ = std::move(*built);
    return {};
  }

  // Calls the node's step as the executor does and returns what it received.
  std::vector<Received> run_recorder(const PlanNode& node) {
    // This allocator refuses every request: a step that asked it for memory would get null.
    PayloadAllocator allocator{[](std::uint64_t, void*) -> void* { return nullptr; },
                               [](void*, void*) {}, nullptr};
    StepThreadInfo threads{1, 0, 1, 0};
    StepContext context{&allocator, &threads};
    // The catalog's descriptor decides how many payload slots the step gets; all of them start
    // empty.
    std::vector<Payload> inputs(node.descriptor->inputs.size(), Payload{});
    std::vector<Payload> outputs(node.descriptor->outputs.size(), Payload{});
    // The call goes through the plan's own vtable and values, so it exercises what the builder
    // bound and not a separately looked-up function.
    EXPECT_EQ(node.vtable->call(&context, node.values.data(), node.values.size(), inputs.data(),
                                inputs.size(), outputs.data(), outputs.size()),
              0);

    // Opening a file that is already loaded gives the same module again, so the functions found
    // below read the recording that the call above just made.
    auto library = platform::open_library(plugins::library_path_for(host_, kRecorder));
    // EXPECT with an early return, because googletest's ASSERT macros need a function returning
    // void.
    EXPECT_TRUE(library);
    if (!library) return {};
    auto count = reinterpret_cast<CountFn>(platform::find_symbol(*library, "plan_recorder_count"));
    auto parameter =
        reinterpret_cast<ParameterFn>(platform::find_symbol(*library, "plan_recorder_parameter"));
    // Kept in the fixture because tests call it after this function returns; it is valid only
    // while the library stays loaded.
    count_value_ = reinterpret_cast<CountValueFn>(
        platform::find_symbol(*library, "plan_recorder_count_value"));
    EXPECT_TRUE(count && parameter && count_value_);
    if (!count || !parameter || !count_value_) return {};
    std::vector<Received> received(count());
    for (std::uint64_t i = 0; i < received.size(); ++i) {
      std::int32_t has_data = 0;
      std::uint64_t size = 0;
      const char* data = parameter(i, &received[i].kind, &has_data, &size);
      received[i].has_data = has_data != 0;
      // The explicit size matters: the bytes of a number may contain zeros, which would end a C
      // string early.
      received[i].bytes.assign(data, size);
    }
    return received;
  }

  // Members are destroyed in reverse order, so the plan goes before the host that supplied its
  // vtables, and the host before the directory holding the copied libraries.
  test::ScratchDir scratch_;
  catalog::StepCatalog catalog_;
  catalog::TypeRegistry registry_;
  plugins::PluginHost host_;
  ExecutionPlan plan_;
  CountValueFn count_value_ = nullptr;
};

// The id shows up in binding errors, as in "for node r", so the expected messages depend on it.
PipelineNode recorder(const char* id, std::map<std::string, std::string> parameters) {
  return PipelineNode{id, kRecorder, std::move(parameters), {}};
}

// Values are JSON text: label carries its own quotes, and `count` is inserted as given, so 1 binds
// an integer but "1" in quotes binds a string. The parameters limit and missing are left out,
// which brings out the default and the null.
std::map<std::string, std::string> all_bound(const char* count) {
  return {{"flag", "true"}, {"count", count},     {"gain", "2.5"},
          {"ratio", "3"},   {"label", "\"abc\""}, {"config", "{\"b\": 1, \"a\": \"\\u00e9\"}"},
          {"note", "5"}};
}

// Values arrive converted, not as written: config has its keys sorted, its spaces dropped and its
// escape turned into the UTF-8 bytes C3 A9.
TEST_F(PlanPluginsTest, StepReceivesParameterBytesInKeyOrder) {
  auto result = build({recorder("r", all_bound("-9223372036854775808"))});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(plan_.nodes.size(), 1u);
  const PlanNode& node = plan_.nodes[0];
  ASSERT_NE(node.vtable, nullptr);

  struct Expected {
    const char* key;
    std::int32_t kind;
    std::string bytes;
  };
  // Keys in byte order; the step addresses them by its generated index constants.
  const Expected expected[] = {
      {"config", QV_STORAGE_JSON, "{\"a\":\"\xC3\xA9\",\"b\":1}"},
      {"count", QV_STORAGE_I64, bytes_of(std::numeric_limits<std::int64_t>::min())},
      {"flag", QV_STORAGE_BOOL, std::string(1, '\1')},
      {"gain", QV_STORAGE_F64, bytes_of(2.5)},
      {"label", QV_STORAGE_STRING, "abc"},
      {"limit", QV_STORAGE_I64, bytes_of<std::int64_t>(7)},  // the default
      {"missing", QV_STORAGE_JSON, "null"},                  // optional, no value
      {"note", QV_STORAGE_NONE, "5"},                        // no datatype: text
      {"ratio", QV_STORAGE_F64, bytes_of(3.0)},              // integer as double
  };
  const std::vector<Received> received = run_recorder(node);
  // Fatal, because the loop indexes `expected` by the received count.
  ASSERT_EQ(received.size(), std::size(expected));
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(node.descriptor->parameters[i].key, expected[i].key);
    EXPECT_EQ(received[i].kind, expected[i].kind);
    // Holds for the unbound optional parameter too: it arrives as the text null, not as absent
    // data.
    EXPECT_TRUE(received[i].has_data);
    EXPECT_EQ(received[i].bytes, expected[i].bytes);
  }
  EXPECT_EQ(count_value_(), std::numeric_limits<std::int64_t>::min());
}

// The text 18446744073709551615 is 2^64-1, all 64 bits set, which reads as -1 when signed.
// 9223372036854775808 is 2^63, only the top bit set, which reads as the signed minimum.
TEST_F(PlanPluginsTest, IntegerExtremesAsTheStepReadsThem) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", -1},  // above the signed range: same bits
      {"9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = build({recorder("r", all_bound(c.text))});
    ASSERT_TRUE(result) << result.error();
    // Run for its effect: it makes a new recording and sets count_value_.
    run_recorder(plan_.nodes[0]);
    ASSERT_NE(count_value_, nullptr);
    EXPECT_EQ(count_value_(), c.value);
  }
}

// A wrong signature is reported ahead of a missing parameter: WrongSigStep without its p still
// gives the signature message.
TEST_F(PlanPluginsTest, BindingFailures) {
  struct Case {
    const char* name;
    PipelineNode node;
    std::string message;
  };
  std::map<std::string, std::string> without_count = all_bound("1");
  without_count.erase("count");
  std::map<std::string, std::string> too_much_gain = all_bound("1");
  // The maximum is inclusive: all_bound() passes 2.5 and builds, while 2.6 is refused.
  too_much_gain["gain"] = "2.6";
  std::map<std::string, std::string> count_as_text = all_bound("\"1\"");

  const Case cases[] = {
      {"another step's hash", PipelineNode{"w", kPlanSteps + "WrongSigStep", {{"p", "1"}}, {}},
       "Signature mismatch for step: " + kPlanSteps + "WrongSigStep"},
      {"null signature", PipelineNode{"n", kPlanSteps + "NullSigStep", {{"p", "1"}}, {}},
       "Signature mismatch for step: " + kPlanSteps + "NullSigStep"},
      {"upper-case digest", PipelineNode{"u", kPlanSteps + "UpperSigStep", {{"p", "1"}}, {}},
       "Signature mismatch for step: " + kPlanSteps + "UpperSigStep"},
      {"signature before a missing parameter",
       PipelineNode{"w", kPlanSteps + "WrongSigStep", {}, {}},
       "Signature mismatch for step: " + kPlanSteps + "WrongSigStep"},
      {"plugin refuses the step", PipelineNode{"f", kPlanSteps + "RefusedStep", {}, {}},
       "Plugin failed to resolve step: " + kPlanSteps + "RefusedStep"},
      {"matching signature, missing parameter", recorder("r", without_count),
       "Missing required parameter 'count' for node r"},
      {"matching signature, value above maximum", recorder("r", too_much_gain),
       "Parameter 'gain' on node r must be <= 2.500000"},
      {"matching signature, text for an integer", recorder("r", count_as_text),
       "Failed to parse parameter 'count' for node r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = build({c.node});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
}

// Loading plugins again must not pull the entry points out from under a plan
// that was built before: its vtable records stay where they were.
TEST_F(PlanPluginsTest, PlanSurvivesALaterPluginLoad) {
  auto result = build({recorder("r", all_bound("1"))});
  ASSERT_TRUE(result) << result.error();
  // `before` keeps the record's address and `copy` its contents, so the checks below catch both a
  // moved record and one rewritten in place.
  const StepVTable* before = plan_.nodes[0].vtable;
  const StepVTable copy = *before;

  auto reloaded = plugins::load_plugins(host_, {scratch_.path().string()}, false);
  ASSERT_TRUE(reloaded) << reloaded.error();
  auto fresh = plugins::resolve_step(host_, kRecorder);
  ASSERT_TRUE(fresh) << fresh.error();

  EXPECT_EQ(plan_.nodes[0].vtable, before);
  EXPECT_EQ(before->call, copy.call);
  EXPECT_STREQ(before->sig, copy.sig);
  // Calls through the old vtable once more, which needs its code to be still loaded.
  EXPECT_FALSE(run_recorder(plan_.nodes[0]).empty());
}

}  // namespace
}  // namespace qv::plan
