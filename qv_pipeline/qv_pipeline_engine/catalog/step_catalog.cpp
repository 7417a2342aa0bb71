/*
 * Builds a map of processing steps from JSON-LD catalog documents. For each document the
 * "@context" becomes a prefix map and the "@graph" an index by "@id"; each step node then finds
 * its parameters and ports through that index, and resolve_datatype supplies their datatype and
 * storage kind. Errors travel upward as std::expected messages, and the first one ends the whole
 * load. The index points into the loaded document, which must therefore stay alive and unchanged
 * until its steps are read; the descriptors own their strings and outlive it.
 */
#include "catalog/step_catalog.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "catalog/value_contract.h"
#include "catalog/value_readers.h"
#include "document/control_bytes.h"
#include "document/json_ld.h"

namespace qv::catalog {
namespace {

using document::escape_control_bytes;
using document::find_member;
using document::Json;

constexpr std::string_view kStepTypeText = "qv:ProcessingStep";

struct ModelToken {
  std::string_view token;
  ParallelismModel model;
};

// Tokens must be written in lower case, because parse_parallelism_model lowers its text before
// comparing. Several tokens may map to one model.
constexpr std::array<ModelToken, 9> kModelTokens{{
    {"none", ParallelismModel::kSerial},
    {"serial", ParallelismModel::kSerial},
    {"omp", ParallelismModel::kOpenMP},
    {"openmp", ParallelismModel::kOpenMP},
    {"tbb", ParallelismModel::kTBB},
    {"blas", ParallelismModel::kBLAS},
    {"mkl", ParallelismModel::kMKL},
    {"cuda", ParallelismModel::kCUDA},
    {"external", ParallelismModel::kExternal},
}};

// The elements of "@graph": an array's elements, an object's member values,
// or any other value as the only element.
std::vector<const Json*> graph_elements(const Json& graph) {
  // The pointers refer into the document itself, so they hold only while it exists and is not
  // modified.
  std::vector<const Json*> elements;
  if (graph.is_array() || graph.is_object()) {
    for (const Json& element : graph) elements.push_back(&element);
  } else {
    elements.push_back(&graph);
  }
  return elements;
}

// Every object with an "@id" can be referenced; a later one with the same text
// replaces the earlier. get() raises the library's type_error for a non-string "@id".
NodeIndex index_nodes(const std::vector<const Json*>& elements) {
  NodeIndex nodes;
  for (const Json* element : elements) {
    const Json* id = find_member(*element, "@id");
    if (id != nullptr) nodes.insert_or_assign(id->get<std::string>(), element);
  }
  return nodes;
}

// Both members are required. read_step relies on this check when it indexes "@id" without testing
// for it.
bool is_step_node(const Json& element, const document::PrefixMap& prefixes) {
  const Json* type = find_member(element, "@type");
  return type != nullptr && find_member(element, "@id") != nullptr &&
         has_type(prefixes, *type, kStepTypeText);
}

// Absent members keep the defaults of StepParallelism. A model that gives no IRI text therefore
// stays kSerial, while one with text that matches no token becomes kUnknown.
StepParallelism read_parallelism(const Json& step, const document::PrefixMap& prefixes) {
  StepParallelism parallelism;
  if (const Json* model = find_member(step, "qv:parallelismModel")) {
    std::string text = document::read_iri(*model);
    if (!text.empty())
      parallelism.model = parse_parallelism_model(document::expand_iri(prefixes, text));
  }
  if (const Json* value = find_member(step, "qv:parallelismPreferredThreads"))
    parallelism.preferred_threads = read_optional_int(*value);
  if (const Json* value = find_member(step, "qv:parallelismMaxThreads"))
    parallelism.max_threads = read_optional_int(*value);
  if (const Json* value = find_member(step, "qv:parallelismDeterministic"))
    parallelism.deterministic = read_optional_bool(*value);
  if (const Json* value = find_member(step, "qv:parallelismSchemaVersion"))
    parallelism.schema_version = read_optional_int(*value);
  return parallelism;
}

// An absent member counts as an empty list, so a step without parameters, inputs or outputs is
// valid.
std::vector<std::string> references_of(const Json& step, std::string_view member) {
  const Json* value = find_member(step, member);
  return value != nullptr ? read_reference_list(*value) : std::vector<std::string>{};
}

// The expansion of an object's "@id"; any other form gives no key.
std::string expanded_id_key(const Json* key, const document::PrefixMap& prefixes) {
  const Json* id = key != nullptr ? find_member(*key, "@id") : nullptr;
  if (id == nullptr) return {};
  return document::expand_iri(prefixes, id->get<std::string>());
}

std::string parameter_key(const Json& node, const document::PrefixMap& prefixes) {
  const Json* key_member = find_member(node, "qv:paramKey");
  // A plain string key is taken as written, a reference's "@id" is expanded.
  std::string key = key_member != nullptr && key_member->is_string()
                        ? key_member->get<std::string>()
                        : expanded_id_key(key_member, prefixes);
  // The name is only a fallback for a key that is absent, empty or of another form. If it is
  // absent too, the key stays empty, which the descriptor allows.
  if (key.empty()) {
    if (const Json* name = find_member(node, "qv:parameterName")) key = name->get<std::string>();
  }
  return key;
}

// Holds references only, so the scope and the IRI string must outlive it. read_step creates it
// after step.iri has its final value.
struct StepContext {
  const CatalogScope& scope;
  const std::string& step_iri;
};

// reference is the text as the step lists it. It serves for the lookup in required, while its
// expanded form goes into the descriptor's iri.
std::expected<ParameterDescriptor, std::string> read_parameter(
    const Json& node, const std::string& reference, const StepContext& step,
    const std::unordered_set<std::string>& required) {
  ParameterDescriptor parameter;
  parameter.iri = document::expand_iri(step.scope.prefixes, reference);
  parameter.key = parameter_key(node, step.scope.prefixes);
  // iri and key must be filled in before this call, since both are handed to it along with the
  // step's IRI.
  auto datatype = resolve_datatype(
      node, step.scope, {step.step_iri, parameter.iri, parameter.key, ContractUse::kParameter});
  if (!datatype) return std::unexpected(std::move(datatype.error()));
  parameter.datatype = std::move(datatype->datatype);
  parameter.storage_kind = datatype->storage_kind;
  // dump() keeps the JSON type visible: the string "5" is stored with its quotes, the number 5
  // without them.
  if (const Json* value = find_member(node, "qv:defaultValue")) {
    // Kept exactly as written: an rdf:JSON literal object is not unwrapped here.
    parameter.default_json = value->dump();
    parameter.has_default = true;
  }
  if (const Json* value = find_member(node, "qv:minValue"))
    parameter.min_value = read_optional_double(*value);
  if (const Json* value = find_member(node, "qv:maxValue"))
    parameter.max_value = read_optional_double(*value);
  if (const Json* value = find_member(node, "qv:allowedValue"))
    parameter.allowed_values = read_text_list(*value);
  // The comparison uses the unexpanded reference, so the entries from qv:requiresParameter and
  // qv:hasParameter must match character for character.
  parameter.required = required.contains(reference);
  return parameter;
}

std::expected<PortDescriptor, std::string> read_port(const Json& node, const std::string& reference,
                                                     const StepContext& step, ContractUse use) {
  PortDescriptor port;
  port.iri = document::expand_iri(step.scope.prefixes, reference);
  // Unlike a parameter key, a port key is taken only from an object's "@id"; a plain string gives
  // an empty key, and there is no fallback to a name.
  port.key = expanded_id_key(find_member(node, "qv:portKey"), step.scope.prefixes);
  auto datatype = resolve_datatype(node, step.scope, {step.step_iri, port.iri, port.key, use});
  if (!datatype) return std::unexpected(std::move(datatype.error()));
  port.datatype = std::move(datatype->datatype);
  port.storage_kind = datatype->storage_kind;
  // Any value other than a JSON boolean is ignored and leaves is_multi false.
  if (const Json* multi = find_member(node, "qv:isMultiPort");
      multi != nullptr && multi->is_boolean())
    port.is_multi = multi->get<bool>();
  return port;
}

// Every plan node of a step holds one value per parameter and one payload per
// port, so a step listing a node over and over multiplies start-up work by the
// pipeline's size. No real step comes near this many entries in one list.
constexpr std::size_t kMaxStepListEntries = 256;

std::string too_many_message(const StepContext& step, const char* what) {
  return "Step " + escape_control_bytes(step.step_iri) + " lists more than " +
         std::to_string(kMaxStepListEntries) + " " + what;
}

std::expected<std::vector<PortDescriptor>, std::string> read_ports(
    const std::vector<std::string>& references, const StepContext& step, ContractUse use) {
  std::vector<PortDescriptor> ports;
  for (const std::string& reference : references) {
    auto node = step.scope.nodes.find(reference);
    if (node == step.scope.nodes.end()) continue;  // defined nowhere in this document
    // Tested before the port is added, so 256 ports pass and the 257th fails. References without a
    // node were skipped above and do not count, but repeated ones do.
    if (ports.size() == kMaxStepListEntries)
      return std::unexpected(
          too_many_message(step, use == ContractUse::kInputPort ? "inputs" : "outputs"));
    auto port = read_port(*node->second, reference, step, use);
    if (!port) return std::unexpected(std::move(port.error()));
    ports.push_back(std::move(*port));
  }
  return ports;
}

// std::string compares through char_traits<char>, which orders bytes as
// unsigned char: exactly the byte order the keys need.
template <typename Descriptor>
void sort_by_key(std::vector<Descriptor>& list) {
  // The sort is stable, so entries with equal keys, such as several empty ones, keep the order in
  // which the step lists them and their indices stay predictable.
  std::ranges::stable_sort(list,
                           [](const Descriptor& a, const Descriptor& b) { return a.key < b.key; });
}

std::expected<StepDescriptor, std::string> read_step(const Json& node, const CatalogScope& scope) {
  StepDescriptor step;
  step.iri = document::expand_iri(scope.prefixes, node["@id"].get<std::string>());
  step.parallelism = read_parallelism(node, scope.prefixes);
  const std::vector<std::string> parameters = references_of(node, "qv:hasParameter");
  const std::vector<std::string> inputs = references_of(node, "qv:hasInput");
  const std::vector<std::string> outputs = references_of(node, "qv:hasOutput");
  const std::vector<std::string> required_list = references_of(node, "qv:requiresParameter");
  // A set, so that read_parameter can look up each parameter without scanning the list again.
  const std::unordered_set<std::string> required(required_list.begin(), required_list.end());

  const StepContext context{scope, step.iri};
  for (const std::string& reference : parameters) {
    auto found = scope.nodes.find(reference);
    if (found == scope.nodes.end()) continue;
    // The same limit as in read_ports: only references that were found count, and the check comes
    // before the next parameter is read.
    if (step.parameters.size() == kMaxStepListEntries)
      return std::unexpected(too_many_message(context, "parameters"));
    auto parameter = read_parameter(*found->second, reference, context, required);
    if (!parameter) return std::unexpected(std::move(parameter.error()));
    step.parameters.push_back(std::move(*parameter));
  }
  auto input_ports = read_ports(inputs, context, ContractUse::kInputPort);
  if (!input_ports) return std::unexpected(std::move(input_ports.error()));
  step.inputs = std::move(*input_ports);
  auto output_ports = read_ports(outputs, context, ContractUse::kOutputPort);
  if (!output_ports) return std::unexpected(std::move(output_ports.error()));
  step.outputs = std::move(*output_ports);

  // Sorted only once the lists are complete. From here on a position in a list is the index that
  // parameter values and payloads follow.
  sort_by_key(step.parameters);
  sort_by_key(step.inputs);
  sort_by_key(step.outputs);
  return step;
}

std::expected<void, std::string> read_steps(const Json& graph, const document::PrefixMap& prefixes,
                                            const TypeRegistry& registry, StepCatalog& catalog) {
  const std::vector<const Json*> elements = graph_elements(graph);
  // The index covers the whole graph before the first step is read, so a step may refer to nodes
  // that appear after it.
  const NodeIndex nodes = index_nodes(elements);
  const CatalogScope scope{prefixes, nodes, registry};
  for (const Json* element : elements) {
    if (!is_step_node(*element, prefixes)) continue;
    auto step = read_step(*element, scope);
    if (!step) return std::unexpected(std::move(step.error()));
    // A copy, because the text is needed twice: as the map key and as the descriptor's own iri.
    // Moving it out of the step would leave the stored descriptor without its IRI.
    std::string iri = step->iri;
    catalog.insert_or_assign(std::move(iri), std::move(*step));
  }
  return {};
}

// Steps go straight into the shared catalog, so a failure can leave some of this document's steps
// there; read_step_catalogs then returns the message in place of the catalog.
std::expected<void, std::string> read_catalog_document(const std::string& path,
                                                       const TypeRegistry& registry,
                                                       StepCatalog& catalog) {
  auto loaded = document::load_json_document(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Json* context = find_member(*loaded, "@context");
  const Json* graph = find_member(*loaded, "@graph");
  if (context == nullptr || graph == nullptr)
    return std::unexpected("RDF document missing @context or @graph: " +
                           escape_control_bytes(path));
  std::string message;
  const document::PrefixMap prefixes = document::load_context(
      *context, document::parent_directory(path), document::ContextMessages::kCatalog, message);
  // load_context reports failure through message, not through its result, so the prefixes must not
  // be used before this test.
  if (!message.empty()) return std::unexpected(std::move(message));
  // Where the format demands a string (an "@id", a key, a parameter name) the
  // reader asks the JSON library for one; its type_error ends the load here.
  try {
    return read_steps(*graph, prefixes, registry, catalog);
  } catch (const Json::exception& e) {
    // Both the path and the exception text are escaped, as the latter may quote content from the
    // document.
    return std::unexpected("Failed to read RDF document: " + escape_control_bytes(path) + ": " +
                           escape_control_bytes(e.what()));
  }
}

}  // namespace

// The registry lives only for this call. Callers that already hold one can use read_step_catalogs
// directly and skip the loading.
std::expected<StepCatalog, std::string> load_step_catalog(const std::vector<std::string>& paths) {
  auto registry = load_type_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  return read_step_catalogs(paths, *registry);
}

// The result is all or nothing: one unreadable document discards the steps of those before it. An
// empty path list gives an empty catalog.
std::expected<StepCatalog, std::string> read_step_catalogs(const std::vector<std::string>& paths,
                                                           const TypeRegistry& registry) {
  StepCatalog catalog;
  for (const std::string& path : paths) {
    auto read = read_catalog_document(path, registry, catalog);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return catalog;
}

// Only the local name counts, in any mix of ASCII case: a local name of "OpenMP" is lowered to
// "openmp" and gives kOpenMP. Text that matches no table entry gives kUnknown, not an error.
ParallelismModel parse_parallelism_model(std::string_view text) {
  std::string token(document::local_name(text));
  // Lowering by hand touches only A to Z and does not depend on the locale; other bytes stay as
  // they are.
  for (char& c : token)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const ModelToken& entry : kModelTokens)
    if (entry.token == token) return entry.model;
  return ParallelismModel::kUnknown;
}

}  // namespace qv::catalog
