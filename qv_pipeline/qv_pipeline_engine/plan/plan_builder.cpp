#include "plan/plan_builder.h"

#include <memory>
#include <unordered_map>

#include "catalog/step_signature.h"
#include "document/control_bytes.h"
#include "document/vocabulary.h"
#include "plan/connections.h"
#include "plan/parameter_values.h"

namespace qv::plan {
namespace {

// Step IRI -> signature hash of its catalog description, computed once per
// build however many nodes use the step.
using SignatureCache = std::unordered_map<std::string, std::string>;

// Step IRI -> the one description all its nodes share, copied from the catalog
// once per build.
using DescriptorCache =
    std::unordered_map<std::string, std::shared_ptr<const catalog::StepDescriptor>>;

std::shared_ptr<const catalog::StepDescriptor> shared_descriptor(
    const catalog::StepDescriptor& descriptor, DescriptorCache& cache) {
  // For an IRI not seen before, operator[] inserts a null pointer, so null here means first use.
  // Three nodes with one IRI make one copy and share it.
  auto& shared = cache[descriptor.iri];
  if (!shared) shared = std::make_shared<const catalog::StepDescriptor>(descriptor);
  return shared;
}

const std::string& signature_of(const catalog::StepDescriptor& descriptor, SignatureCache& cache) {
  auto found = cache.find(descriptor.iri);
  if (found == cache.end()) {
    found = cache
                .emplace(descriptor.iri,
                         catalog::signature_hash_hex(catalog::build_step_signature(descriptor)))
                .first;
  }
  // The reference points into the map and stays valid when later insertions rehash it; only
  // erasing the entry would end it.
  return found->second;
}

// The plugin step's entry points, refused unless the plugin was built against
// the same description of the step as the catalog's.
std::expected<const StepVTable*, std::string> bind_plugin_step(const PlanNode& node,
                                                               plugins::PluginHost& host,
                                                               SignatureCache& signatures) {
  auto vtable = plugins::resolve_step(host, node.step_iri);
  if (!vtable) return std::unexpected(std::move(vtable.error()));
  const std::string& expected_sig = signature_of(*node.descriptor, signatures);
  const char* sig = (*vtable)->sig;
  // The null test must come first, because comparing a std::string with a null char pointer is
  // undefined. A plugin that gives no signature is thus refused like one with a different
  // signature.
  if (sig == nullptr || expected_sig != sig) {
    return std::unexpected("Signature mismatch for step: " +
                           document::escape_control_bytes(node.step_iri));
  }
  return *vtable;
}

// The extension record `reserved` points to, if any. A record smaller than
// the first version's, or of version 0, was not made for this interface.
std::expected<const StepExtension*, std::string> extension_of(const PlanNode& node) {
  const auto* extension = static_cast<const StepExtension*>(node.vtable->reserved);
  if (extension == nullptr) return nullptr;
  if (extension->size < sizeof(StepExtension) || extension->version == 0) {
    return std::unexpected("Plugin step extension not understood for step: " +
                           document::escape_control_bytes(node.step_iri));
  }
  return extension;
}

std::expected<PlanNode, std::string> build_node(const document::PipelineNode& pipeline_node,
                                                const catalog::StepCatalog& catalog,
                                                plugins::PluginHost& host, BuiltinVTables builtins,
                                                SignatureCache& signatures,
                                                DescriptorCache& descriptors, ExecutionPlan& plan) {
  auto step = catalog.find(pipeline_node.step_iri);
  if (step == catalog.end()) {
    return std::unexpected("Step not found in catalog: " +
                           document::escape_control_bytes(pipeline_node.step_iri));
  }
  PlanNode node;
  node.id = pipeline_node.id;
  node.step_iri = pipeline_node.step_iri;
  node.builtin_kind = builtin_kind_of(pipeline_node.step_iri);
  node.may_end_iteration =
      pipeline_node.step_iri == document::vocabulary_iri(document::kWindowBufferStepLocal);
  node.descriptor = shared_descriptor(step->second, descriptors);

  if (node.builtin_kind == kPluginStep) {
    auto vtable = bind_plugin_step(node, host, signatures);
    if (!vtable) return std::unexpected(std::move(vtable.error()));
    node.vtable = *vtable;
    auto extension = extension_of(node);
    if (!extension) return std::unexpected(std::move(extension.error()));
    node.extension = *extension;
    if (node.extension != nullptr && (node.extension->flags & kStepMayHaveNoOutput) != 0)
      node.may_end_iteration = true;
  } else {
    node.vtable = builtins(node.step_iri);
  }

  node.values.reserve(node.descriptor->parameters.size());
  for (const catalog::ParameterDescriptor& parameter : node.descriptor->parameters) {
    auto value = make_parameter_value(pipeline_node, parameter, plan);
    if (!value) return std::unexpected(std::move(value.error()));
    node.values.push_back(*value);
  }
  return node;
}

// Every node in document order; with `taken`, each node's parameter text
// there is let go once its values are parsed.
std::expected<void, std::string> build_nodes(const std::vector<document::PipelineNode>& nodes,
                                             const catalog::StepCatalog& catalog,
                                             plugins::PluginHost& host, BuiltinVTables builtins,
                                             ExecutionPlan& plan,
                                             std::vector<document::PipelineNode>* taken) {
  SignatureCache signatures;
  DescriptorCache descriptors;
  plan.nodes.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto node = build_node(nodes[i], catalog, host, builtins, signatures, descriptors, plan);
    if (!node) return std::unexpected(std::move(node.error()));
    plan.nodes.push_back(std::move(*node));
    if (taken != nullptr) (*taken)[i] = document::PipelineNode{};
  }
  return {};
}

}  // namespace

// Matches the whole IRI: the namespace is cut off and the rest must equal a built-in name. A
// built-in IRI with one extra character passes the prefix test but still counts as a plugin step.
std::int32_t builtin_kind_of(std::string_view step_iri) {
  if (!step_iri.starts_with(document::kVocabularyNamespace)) return kPluginStep;
  const std::string_view local = step_iri.substr(document::kVocabularyNamespace.size());
  if (local == document::kTessarySinkStepLocal || local == document::kOpcuaReaderStepLocal) {
    return kBuiltinStep;
  }
  return kPluginStep;
}

std::expected<ExecutionPlan, std::string> build_execution_plan(
    const document::PipelineSpec& spec, const catalog::StepCatalog& catalog,
    const catalog::TypeRegistry& registry, plugins::PluginHost& host, BuiltinVTables builtins) {
  ExecutionPlan plan;
  const NodeIdIndex node_ids = index_node_ids(spec.nodes);
  auto built = build_nodes(spec.nodes, catalog, host, builtins, plan, nullptr);
  if (!built) return std::unexpected(std::move(built.error()));
  auto connected = connect_nodes(spec.connections, node_ids, registry, plan);
  if (!connected) return std::unexpected(std::move(connected.error()));
  return plan;
}

std::expected<ExecutionPlan, std::string> build_execution_plan(
    document::PipelineSpec&& spec, const catalog::StepCatalog& catalog,
    const catalog::TypeRegistry& registry, plugins::PluginHost& host, BuiltinVTables builtins) {
  ExecutionPlan plan;
  const NodeIdIndex node_ids = index_node_ids(spec.nodes);
  auto built = build_nodes(spec.nodes, catalog, host, builtins, plan, &spec.nodes);
  spec.nodes = {};
  if (!built) {
    spec.connections = {};
    return std::unexpected(std::move(built.error()));
  }
  auto connected = connect_nodes(std::move(spec.connections), node_ids, registry, plan);
  if (!connected) return std::unexpected(std::move(connected.error()));
  return plan;
}

}  // namespace qv::plan
