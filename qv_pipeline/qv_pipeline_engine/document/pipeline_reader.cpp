#include "document/pipeline_reader.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "document/json_ld.h"
#include "document/vocabulary.h"

namespace qv::document {
namespace {

// "@graph" elements by their "@id"; they point into the document being read.
using GraphIndex = std::unordered_map<std::string, const Json*>;

// Members that mark an object as carrying its own content, not as a reference.
constexpr std::string_view kContentMembers[] = {"qv:nodeDefinition", "qv:sourceNode",
                                                "qv:targetNode", "qv:bindsParameter"};

// A member the reader needs as text. A malformed document may hold another JSON
// type there; the library's description of that becomes part of the message.
std::expected<std::string, std::string> member_text(const Json& object, std::string_view key,
                                                    std::string_view what) {
  try {
    return object.at(key).get<std::string>();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(what) + " must be a string: " + e.what());
  }
}

std::expected<std::string, std::string> literal_text(const Json& value, std::string_view what) {
  auto text = read_literal_text(value);
  if (!text)
    return std::unexpected(std::string(what) + " cannot be written as JSON: " + text.error());
  return text;
}

// The member's IRI as written (string or object with a string "@id"); empty when absent.
std::string member_iri(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  return member == nullptr ? std::string() : read_iri(*member);
}

std::expected<GraphIndex, std::string> build_graph_index(const Json& graph) {
  GraphIndex index;
  for (const Json& element : graph) {
    if (!has_member(element, "@id")) continue;
    auto id = member_text(element, "@id", "Pipeline @graph element @id");
    if (!id) return std::unexpected(std::move(id.error()));
    index.insert_or_assign(std::move(*id), &element);
  }
  return index;
}

// A list element that is only a reference ({"@id": ...} naming a "@graph"
// element) stands for that element; anything else stands for itself. The
// "@id" is read only for references, so a node with a malformed "@id" of its
// own is reported as a node.
std::expected<const Json*, std::string> resolve_reference(const Json& value,
                                                          const GraphIndex& index) {
  if (!has_member(value, "@id")) return &value;
  for (std::string_view member : kContentMembers)
    if (has_member(value, member)) return &value;
  auto id = member_text(value, "@id", "Pipeline reference @id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto found = index.find(*id);
  return found == index.end() ? &value : found->second;
}

bool is_pipeline_type(const Json& type, const PrefixMap& prefixes) {
  const std::string pipeline_iri = vocabulary_iri(kPipelineTypeLocal);
  auto names_pipeline = [&](const Json& name) {
    return name.is_string() && expand_iri(prefixes, name.get<std::string>()) == pipeline_iri;
  };
  if (type.is_array()) {
    for (const Json& element : type)
      if (names_pipeline(element)) return true;
    return false;
  }
  return names_pipeline(type);
}

bool qualifies_as_pipeline(const Json& element, const PrefixMap& prefixes) {
  if (has_member(element, "qv:hasNode") || has_member(element, "qv:hasPipelineNode")) return true;
  const Json* type = find_member(element, "@type");
  return type != nullptr && is_pipeline_type(*type, prefixes);
}

// Named-parameter form: elements are taken as written, without references.
std::expected<void, std::string> read_named_parameters(const Json& node, PipelineNode& out) {
  const Json* list = find_member(node, "qv:hasParameter");
  if (list == nullptr) return {};
  for (const Json& parameter : list_view(*list)) {
    const Json* value = find_member(parameter, "qv:parameterValue");
    if (value == nullptr || !has_member(parameter, "qv:parameterName")) continue;
    auto name = member_text(parameter, "qv:parameterName", "Pipeline parameter qv:parameterName");
    if (!name) return std::unexpected(std::move(name.error()));
    auto text = literal_text(*value, "Pipeline parameter '" + *name + "' value");
    if (!text) return std::unexpected(std::move(text.error()));
    out.parameters.insert_or_assign(std::move(*name), std::move(*text));
  }
  return {};
}

std::expected<void, std::string> read_parameter_bindings(const Json& node, const GraphIndex& index,
                                                         const PrefixMap& prefixes,
                                                         PipelineNode& out) {
  const Json* list = find_member(node, "qv:hasParameterBinding");
  if (list == nullptr) return {};
  for (const Json& element : list_view(*list)) {
    auto binding = resolve_reference(element, index);
    if (!binding) return std::unexpected(std::move(binding.error()));
    const Json* parameter = find_member(**binding, "qv:bindsParameter");
    const Json* value = find_member(**binding, "qv:value");
    if (parameter == nullptr || value == nullptr || !has_member(*parameter, "@id")) continue;
    auto iri = member_text(*parameter, "@id", "Pipeline binding qv:bindsParameter @id");
    if (!iri) return std::unexpected(std::move(iri.error()));
    std::string key = expand_iri(prefixes, *iri);
    auto text = literal_text(*value, "Pipeline binding '" + key + "' value");
    if (!text) return std::unexpected(std::move(text.error()));
    out.parameter_bindings.insert_or_assign(std::move(key), std::move(*text));
  }
  return {};
}

std::expected<void, std::string> read_nodes(const Json& pipeline, const GraphIndex& index,
                                            const PrefixMap& prefixes, PipelineSpec& spec) {
  const Json* list = find_member(pipeline, "qv:hasNode");
  const bool named_form = list != nullptr;
  if (!named_form) list = find_member(pipeline, "qv:hasPipelineNode");
  if (list == nullptr)
    return std::unexpected(std::string("Pipeline missing qv:hasNode or qv:hasPipelineNode"));
  spec.nodes.reserve(list_view(*list).size());
  for (const Json& element : list_view(*list)) {
    auto node = resolve_reference(element, index);
    if (!node) return std::unexpected(std::move(node.error()));
    const Json* definition = find_member(**node, "qv:nodeDefinition");
    if (definition == nullptr || !has_member(**node, "@id"))
      return std::unexpected(std::string("Pipeline node missing @id or qv:nodeDefinition"));
    auto id = member_text(**node, "@id", "Pipeline node @id");
    if (!id) return std::unexpected(std::move(id.error()));
    PipelineNode out;
    out.id = std::move(*id);
    out.step_iri = expand_iri(prefixes, read_iri(*definition));
    auto filled = named_form ? read_named_parameters(**node, out)
                             : read_parameter_bindings(**node, index, prefixes, out);
    if (!filled) return std::unexpected(std::move(filled.error()));
    spec.nodes.push_back(std::move(out));
  }
  return {};
}

std::expected<void, std::string> read_connections(const Json& pipeline, const GraphIndex& index,
                                                  const PrefixMap& prefixes, PipelineSpec& spec) {
  const Json* list = find_member(pipeline, "qv:hasConnection");
  if (list == nullptr) return {};
  spec.connections.reserve(list_view(*list).size());
  for (const Json& element : list_view(*list)) {
    auto resolved = resolve_reference(element, index);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const Json& connection = **resolved;
    if (!has_member(connection, "qv:sourceNode") || !has_member(connection, "qv:targetNode"))
      return std::unexpected(
          std::string("Pipeline connection missing qv:sourceNode/qv:targetNode"));
    PipelineConnection out;
    out.source_node = member_iri(connection, "qv:sourceNode");
    out.source_port = expand_iri(prefixes, member_iri(connection, "qv:sourcePortKey"));
    out.target_node = member_iri(connection, "qv:targetNode");
    out.target_port = expand_iri(prefixes, member_iri(connection, "qv:targetPortKey"));
    const Json* label = find_member(connection, "qv:targetLabel");
    if (label != nullptr && label->is_string()) out.target_label = label->get<std::string>();
    spec.connections.push_back(std::move(out));
  }
  return {};
}

// Paths from "qv:hasStepsHeader" / "qv:hasPluginsHeader" items, joined with the
// pipeline's directory unless they carry a scheme (then kept as written).
std::expected<void, std::string> read_header_paths(const Json& pipeline, std::string_view list_key,
                                                   std::string_view path_key,
                                                   const GraphIndex& index, const std::string& base,
                                                   std::vector<std::string>& paths) {
  const Json* list = find_member(pipeline, list_key);
  if (list == nullptr) return {};
  for (const Json& element : list_view(*list)) {
    auto header = resolve_reference(element, index);
    if (!header) return std::unexpected(std::move(header.error()));
    const Json* named = find_member(**header, path_key);
    if (named == nullptr) continue;
    auto add = [&](const Json& path) {
      if (path.is_string())
        paths.push_back(
            join_document_path(base, path.get<std::string>(), {"http", "https", "file:"}));
    };
    if (named->is_array()) {
      for (const Json& path : *named) add(path);
    } else {
      add(*named);
    }
  }
  return {};
}

}  // namespace

std::expected<PipelineSpec, std::string> read_pipeline_document(const std::string& path) {
  const std::string base = parent_directory(path);
  auto document = read_json_file(path);
  if (!document && !document.error().opened)
    return std::unexpected("Failed to open pipeline file: " + path);
  if (!document)
    return std::unexpected("Failed to parse pipeline JSON: " + document.error().description);

  PrefixMap prefixes;
  if (const Json* context = find_member(*document, "@context")) {
    std::string message;
    prefixes = load_context(*context, base, ContextMessages::kPipeline, message);
    if (!message.empty()) return std::unexpected(std::move(message));
  }

  const Json* pipeline = &*document;
  GraphIndex index;
  const Json* graph = find_member(*document, "@graph");
  if (graph != nullptr && graph->is_array()) {
    auto built = build_graph_index(*graph);
    if (!built) return std::unexpected(std::move(built.error()));
    index = std::move(*built);
    for (const Json& element : *graph) {
      if (qualifies_as_pipeline(element, prefixes)) {
        pipeline = &element;
        break;
      }
    }
  }

  PipelineSpec spec;
  auto step = read_nodes(*pipeline, index, prefixes, spec);
  if (step) step = read_connections(*pipeline, index, prefixes, spec);
  if (step)
    step = read_header_paths(*pipeline, "qv:hasStepsHeader", "qv:stepsPath", index, base,
                             spec.steps_paths);
  if (step)
    step = read_header_paths(*pipeline, "qv:hasPluginsHeader", "qv:pluginPath", index, base,
                             spec.plugin_paths);
  if (!step) return std::unexpected(std::move(step.error()));
  return spec;
}

}  // namespace qv::document
