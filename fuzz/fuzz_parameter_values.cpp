// Parameter values for every datatype of the shipped registry and every kind
// of constraint: the value's source, its parsing and its checks.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/type_registry.h"
#include "fuzz_support.h"
#include "plan/parameter_values.h"

namespace {

using qv::catalog::StorageKind;

// Loaded on the first call and kept for the whole process, so later inputs pay no parsing cost. A
// registry that fails to load aborts the run, because no parameter could be built from it.
const qv::catalog::TypeRegistry& shipped_registry() {
  static const qv::catalog::TypeRegistry registry = [] {
    auto loaded = qv::catalog::load_type_registry_from({QV_REGISTRY_SOURCE});
    if (!loaded) qv::fuzz::fail("the shipped registry does not load");
    return std::move(*loaded);
  }();
  return registry;
}

// A parameter of one of the registry's datatypes, or of no datatype, with
// constraints chosen by the input.
qv::catalog::ParameterDescriptor make_parameter(FuzzedDataProvider& input) {
  // The order of the Consume calls decides which input bytes drive which choice; reordering them
  // changes what saved inputs mean.
  const auto& entries = shipped_registry().entries;
  qv::catalog::ParameterDescriptor parameter;
  parameter.iri = "https://w3id.org/qv/qv#p";
  parameter.key = input.ConsumeBool() ? "k" : "";
  // The range includes entries.size() itself, which stands for "no datatype". With 3 entries,
  // picks 0 to 2 select one and 3 leaves datatype and storage kind at their defaults.
  const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, entries.size());
  if (pick < entries.size()) {
    parameter.datatype = entries[pick].parameter_canonical_iri;
    parameter.storage_kind = entries[pick].storage_kind;
  }
  parameter.required = input.ConsumeBool();
  if (input.ConsumeBool()) {
    parameter.has_default = true;
    parameter.default_json = input.ConsumeRandomLengthString(256);
  }
  // Both limits are drawn independently, so either may be absent and the minimum may lie above the
  // maximum.
  if (input.ConsumeBool()) parameter.min_value = input.ConsumeFloatingPoint<double>();
  if (input.ConsumeBool()) parameter.max_value = input.ConsumeFloatingPoint<double>();
  const std::size_t allowed = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t i = 0; i < allowed; ++i)
    parameter.allowed_values.push_back(input.ConsumeRandomLengthString(32));
  return parameter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const qv::catalog::ParameterDescriptor parameter = make_parameter(input);
  qv::document::PipelineNode node;
  node.id = "n";
  // Source 0 stores the value under the parameter's key, which may be empty, and 1 binds it under
  // the IRI. Source 2 supplies nothing, which leaves the default and the required flag to decide
  // the outcome.
  const int source = input.ConsumeIntegralInRange<int>(0, 2);
  // Takes everything left in the input, so it has to follow all other draws.
  const std::string value = input.ConsumeRemainingBytesAsString();
  if (source == 0) node.parameters.emplace(parameter.key, value);
  if (source == 1) node.parameter_bindings.emplace(parameter.iri, value);

  qv::plan::ExecutionPlan plan;
  auto payload = qv::plan::make_parameter_value(node, parameter, plan);
  if (payload) {
    if (payload->storage_kind != static_cast<std::int32_t>(parameter.storage_kind))
      qv::fuzz::fail("a payload of another kind than its parameter");
    // A payload only points at its bytes, so a non-empty one needs the plan to hold storage for
    // them.
    if (payload->size > 0 && plan.parameter_storage.empty())
      qv::fuzz::fail("a payload outside the plan's storage");
  } else if (payload.error().empty()) {
    qv::fuzz::fail("a failure without a message");
  }
  // The value text on its own, for every storage kind the engine knows.
  for (StorageKind kind :
       {StorageKind::kNone, StorageKind::kBool, StorageKind::kI64, StorageKind::kF64,
        StorageKind::kString, StorageKind::kJson, StorageKind::kVectorF64}) {
    // Each kind is tried whatever the parameter's own kind is, so the checks also meet values that
    // do not match the declared datatype. The results are dropped; a rejected value is an
    // acceptable outcome here.
    auto parsed = qv::plan::parse_parameter_value(value, kind, plan);
    if (parsed) (void)qv::plan::check_parameter_value(parameter, *parsed, node.id);
  }
  if (parameter.min_value) (void)qv::plan::format_fixed6(*parameter.min_value);
  return 0;
}
