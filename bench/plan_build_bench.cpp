// Plan building for large pipelines: 100,000 nodes of one plugin step,
// connected as a chain, as a fan-out from one node, or as a binary tree. The
// build is meant to stay linear in nodes plus connections, well under a second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "builtins/builtin_steps.h"
#include "catalog/step_signature.h"
#include "catalog/type_registry.h"
#include "document/json_text.h"
#include "plan/plan_builder.h"

namespace {

using namespace qv;

// Builds an in-memory catalog, type registry, plugin host and pipeline spec, then times only the
// call that turns them into an execution plan. Each registered benchmark passes its shape to one
// shared driver, which prepares a fresh set of inputs before its timed loop and reuses them in
// every iteration. The inputs must therefore survive a build unchanged. The last plan built
// outlives the loop and supplies the reported counters.
constexpr std::size_t kNodeCount = 100'000;
const std::string kRelay = "https://example.org/bench#Relay";

constexpr const char* kRegistryText = R"({"datatypes": [
  {"id": "double", "storage_kind": "QV_STORAGE_F64", "compatible_output_to_input_ids": ["double"],
   "port": {"canonical_iri": "http://www.w3.org/2001/XMLSchema#double",
            "aliases": ["http://www.w3.org/2001/XMLSchema#double"]}}
]})";

// Gives the vtable a callable step; the benchmarks build plans but run no iteration, so its body
// adds nothing to the timings.
std::int32_t relay(StepContext*, const Payload*, std::uint64_t, const Payload*, std::uint64_t,
                   Payload*, std::uint64_t) {
  return 0;
}

catalog::PortDescriptor double_port(const char* key) {
  return catalog::PortDescriptor{key, key, catalog::StorageKind::kF64,
                                 "http://www.w3.org/2001/XMLSchema#double", false};
}

catalog::ParameterDescriptor parameter(const char* key, catalog::StorageKind kind,
                                       const char* default_json) {
  catalog::ParameterDescriptor p;
  p.iri = std::string("https://example.org/bench#") + key;
  p.key = key;
  p.storage_kind = kind;
  // The default is JSON text, so a string default carries its own quotes: label passes
  // "\"relay\"", while gain passes plain 1.0.
  p.default_json = default_json;
  p.has_default = true;
  return p;
}

enum class Shape { kChain, kFanOut, kTree };

// Everything plan building reads, prepared once per benchmark.
struct Setup {
  document::PipelineSpec spec;
  catalog::StepCatalog catalog;
  catalog::TypeRegistry registry;
  plugins::PluginHost host;
  std::string sig;
};

void prepare(Setup& setup, Shape shape) {
  catalog::StepDescriptor step;
  step.iri = kRelay;
  step.parameters = {parameter("gain", catalog::StorageKind::kF64, "1.0"),
                     parameter("label", catalog::StorageKind::kString, "\"relay\"")};
  step.inputs = {double_port("in")};
  step.outputs = {double_port("out")};
  // The signature has to be taken before the step is moved into the catalog below. It is kept in
  // Setup because the vtable is given only a pointer to its characters, so the string must stay in
  // place while the host is used.
  setup.sig = catalog::signature_hash_hex(catalog::build_step_signature(step));
  setup.catalog[kRelay] = std::move(step);
  // Registered as a loaded plugin's resolution would leave it.
  plugins::store_vtable(setup.host, kRelay, StepVTable{nullptr, setup.sig.c_str(), relay, nullptr});

  // A parse error is passed on as the registry's error, so the one check below covers both stages.
  auto registry_document = document::parse_json_strict(kRegistryText);
  auto registry = registry_document ? catalog::read_type_registry(*registry_document)
                                    : std::unexpected(registry_document.error());
  if (!registry) {
    std::cerr << registry.error() << '\n';
    std::exit(1);
  }
  setup.registry = std::move(*registry);

  setup.spec.nodes.reserve(kNodeCount);
  setup.spec.connections.reserve(kNodeCount - 1);
  for (std::size_t i = 0; i < kNodeCount; ++i) {
    // Only gain is set here; label is left to the descriptor's default.
    setup.spec.nodes.push_back({"n" + std::to_string(i), kRelay, {{"gain", "0.5"}}, {}});
    if (i == 0) continue;
    // For node 5 the source is 4 in the chain, 0 in the fan-out and 2 in the tree. It is smaller
    // than i in each shape, so no cycle can arise.
    const std::size_t source = shape == Shape::kChain    ? i - 1
                               : shape == Shape::kFanOut ? 0
                                                         : (i - 1) / 2;
    setup.spec.connections.push_back(
        {"n" + std::to_string(source), "out", "n" + std::to_string(i), "in", ""});
  }
}

void build_plan(benchmark::State& state, Shape shape) {
  Setup setup;
  prepare(setup, shape);
  plan::ExecutionPlan plan;
  for (auto _ : state) {
    auto result = plan::build_execution_plan(setup.spec, setup.catalog, setup.registry, setup.host,
                                             builtins::builtin_vtable);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    // From the second iteration on, releasing the previous plan is part of the measured time.
    plan = std::move(*result);
    benchmark::DoNotOptimize(plan.levels.data());
  }
  state.counters["nodes"] = static_cast<double>(plan.nodes.size());
  state.counters["edges"] = static_cast<double>(plan.edges.size());
  state.counters["levels"] = static_cast<double>(plan.levels.size());
}

void BM_BuildChain(benchmark::State& state) { build_plan(state, Shape::kChain); }
void BM_BuildFanOut(benchmark::State& state) { build_plan(state, Shape::kFanOut); }
void BM_BuildTree(benchmark::State& state) { build_plan(state, Shape::kTree); }

BENCHMARK(BM_BuildChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildFanOut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);

}  // namespace
