// Start-up cost on generated documents: reading a 100,000-node pipeline (about
// 35 MB), then catalog, plan and all, with the peak memory that takes; and the
// signature header generator on a catalog of 10,000 steps. Goals: start-up
// under a second with a peak below three times the document's size, and the
// generator under half a second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "builtins/builtin_steps.h"
#include "catalog/step_catalog.h"
#include "catalog/step_signature.h"
#include "catalog/type_registry.h"
#include "document/pipeline_reader.h"
#include "plan/plan_builder.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr std::size_t kPipelineNodes = 100'000;
constexpr std::size_t kCatalogSteps = 10'000;
const std::string kRelay = "https://example.org/bench#Relay";

std::int32_t relay(StepContext*, const Payload*, std::uint64_t, const Payload*, std::uint64_t,
                   Payload*, std::uint64_t) {
  return 0;
}

// Parameter and port nodes of one step, as a catalog document lists them.
std::string step_nodes(const std::string& step) {
  return R"({"@id": ")" + step + R"(", "@type": "qv:ProcessingStep",)" +
         R"( "qv:hasParameter": [{"@id": ")" + step + R"(/gain"}, {"@id": ")" + step +
         R"(/label"}], "qv:hasInput": {"@id": ")" + step + R"(/in"},)" +
         R"( "qv:hasOutput": {"@id": ")" + step + R"(/out"}},)" + "\n" + R"({"@id": ")" + step +
         R"(/gain", "qv:paramKey": "gain", "qv:parameterType": {"@id": "xsd:double"}, "qv:defaultValue": 1.0},)" +
         "\n" + R"({"@id": ")" + step +
         R"(/label", "qv:paramKey": "label", "qv:parameterType": {"@id": "xsd:string"}, "qv:defaultValue": "relay"},)" +
         "\n" + R"({"@id": ")" + step +
         R"(/in", "qv:portKey": {"@id": "ex:in"}, "qv:portType": {"@id": "xsd:double"}},)" + "\n" +
         R"({"@id": ")" + step +
         R"(/out", "qv:portKey": {"@id": "ex:out"}, "qv:portType": {"@id": "xsd:double"}})";
}

std::string catalog_text(std::size_t steps) {
  std::string text =
      R"({"@context": {"qv": "https://w3id.org/qv/qv#", "ex": "https://example.org/bench#",)"
      R"( "xsd": "http://www.w3.org/2001/XMLSchema#"}, "@graph": [)"
      "\n";
  for (std::size_t i = 0; i < steps; ++i) {
    if (i > 0) text += ",\n";
    text += step_nodes(steps == 1 ? "ex:Relay" : "ex:Step" + std::to_string(i));
  }
  return text + "]}\n";
}

// A chain of relay nodes, each with both parameters set, in the named form.
std::string pipeline_text(std::size_t nodes) {
  std::string text =
      R"({"@context": {"qv": "https://w3id.org/qv/qv#", "ex": "https://example.org/bench#"},)"
      R"( "@graph": [{"@id": "ex:pipeline", "@type": "qv:ProcessingPipeline", "qv:hasNode": [)"
      "\n";
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::string id = "node-" + std::to_string(i);
    if (i > 0) text += ",\n";
    text += R"(  {"@id": ")" + id +
            R"(", "qv:nodeDefinition": {"@id": "ex:Relay"}, "qv:hasParameter": [)"
            R"({"qv:parameterName": "gain", "qv:parameterValue": 0.5}, )"
            R"({"qv:parameterName": "label", "qv:parameterValue": "relay )" +
            id + R"("}]})";
  }
  text += "],\n\"qv:hasConnection\": [\n";
  for (std::size_t i = 1; i < nodes; ++i) {
    if (i > 1) text += ",\n";
    text += R"(  {"qv:sourceNode": {"@id": "node-)" + std::to_string(i - 1) +
            R"("}, "qv:sourcePortKey": {"@id": "ex:out"}, "qv:targetNode": {"@id": "node-)" +
            std::to_string(i) + R"("}, "qv:targetPortKey": {"@id": "ex:in"}})";
  }
  return text + "]}]}\n";
}

// The generated files, written once per process.
struct Inputs {
  fs::path dir;
  std::string pipeline;
  std::string catalog;
  std::string large_catalog;
  std::size_t pipeline_bytes = 0;

  Inputs() {
    std::random_device random;
    dir = fs::temp_directory_path() / ("qv-startup-bench-" + std::to_string(random()));
    fs::create_directories(dir);
    pipeline = write("pipeline.jsonld", pipeline_text(kPipelineNodes));
    pipeline_bytes = fs::file_size(pipeline);
    catalog = write("steps.jsonld", catalog_text(1));
    large_catalog = write("many_steps.jsonld", catalog_text(kCatalogSteps));
  }
  ~Inputs() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
};

const Inputs& inputs() {
  static const Inputs generated;
  return generated;
}

// Peak resident memory in bytes since the last reset, as the kernel counts it.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Lets the peak start again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void fail(benchmark::State& state, const std::string& message) {
  state.SkipWithError(message.c_str());
}

void BM_ReadPipeline100k(benchmark::State& state) {
  const Inputs& in = inputs();
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto spec = document::read_pipeline_document(in.pipeline);
    if (!spec) return fail(state, spec.error());
    nodes = spec->nodes.size();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["document_MB"] = static_cast<double>(in.pipeline_bytes) / 1e6;
}

// Everything the engine does before its first iteration, plugin loading aside:
// the step is registered as a loaded plugin's resolution would leave it.
void BM_StartUp100k(benchmark::State& state) {
  const Inputs& in = inputs();
  std::size_t peak = 0, edges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before = resident_bytes();
    reset_peak();
    state.ResumeTiming();
    auto spec = document::read_pipeline_document(in.pipeline);
    if (!spec) return fail(state, spec.error());
    auto registry = catalog::load_type_registry();
    if (!registry) return fail(state, registry.error());
    auto catalog = catalog::read_step_catalogs({in.catalog}, *registry);
    if (!catalog) return fail(state, catalog.error());
    plugins::PluginHost host;
    const std::string sig =
        catalog::signature_hash_hex(catalog::build_step_signature(catalog->at(kRelay)));
    plugins::store_vtable(host, kRelay, StepVTable{nullptr, sig.c_str(), relay, nullptr});
    auto plan = plan::build_execution_plan(std::move(*spec), *catalog, *registry, host,
                                           builtins::builtin_vtable);
    if (!plan) return fail(state, plan.error());
    edges = plan->edges.size();
    state.PauseTiming();
    peak = std::max(peak, peak_resident_bytes() - before);
    state.ResumeTiming();
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_document_byte"] =
      static_cast<double>(peak) / static_cast<double>(in.pipeline_bytes);
}

// The generator as users run it; it lies in the build's bin directory.
void BM_Siggen10kSteps(benchmark::State& state) {
  const Inputs& in = inputs();
  auto self = platform::executable_path();
  const fs::path siggen = fs::path(self.value_or("")).parent_path().parent_path() / "bin/qv_siggen";
  if (!fs::exists(siggen)) return fail(state, "qv_siggen not found at " + siggen.string());
  const std::string out = (in.dir / "many_steps.h").string();
  for (auto _ : state) {
    auto run = platform::run_process({siggen.string(), "--steps", in.large_catalog, "--out", out},
                                     {}, std::chrono::minutes(5));
    if (!run || run->exit_code != 0) return fail(state, run ? run->err : run.error());
  }
  state.counters["steps"] = static_cast<double>(kCatalogSteps);
}

// Start-up runs first: its peak is then measured on a fresh heap, as an
// engine process meets it, not on memory another benchmark left free.
BENCHMARK(BM_StartUp100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadPipeline100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Siggen10kSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
