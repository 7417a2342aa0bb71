/*
 * Turns the JSON object of one node or connection into a plain record, and follows references from
 * list elements to the "@graph" elements they name. A list element first passes through
 * resolve_reference, and the object it yields then goes to read_node or read_connection. Failures
 * travel back as message text in std::expected, with library exceptions caught in member_text.
 * Nothing is kept between calls, so the graph index and prefix map must come from the caller.
 */
#include "document/pipeline_elements.h"

#include <utility>

#include "document/control_bytes.h"

namespace qv::document {
namespace {

// Puts the name of the failing parameter or binding in front of the reader's error, so that the
// message tells which value of the document is at fault.
std::expected<std::string, std::string> literal_text(const Json& value, std::string_view what) {
  auto text = read_literal_text(value);
  if (!text)
    return std::unexpected(std::string(what) +
                           " cannot be written as JSON: " + escape_control_bytes(text.error()));
  return text;
}

// The member's IRI as written (string or object with a string "@id"); empty when absent.
std::string member_iri(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  return member == nullptr ? std::string() : read_iri(*member);
}

// Named-parameter form: elements are taken as written, without references.
std::expected<void, std::string> read_named_parameters(const Json& node, PipelineNode& out) {
  const Json* list = find_member(node, "qv:hasParameter");
  if (list == nullptr) return {};
  for (const Json& parameter : list_view(*list)) {
    const Json* value = find_member(parameter, "qv:parameterValue");
    // An entry lacking its name or its value is skipped without an error, while a name that is
    // present but no string fails the whole node.
    if (value == nullptr || !has_member(parameter, "qv:parameterName")) continue;
    auto name = member_text(parameter, "qv:parameterName", "Pipeline parameter qv:parameterName");
    if (!name) return std::unexpected(std::move(name.error()));
    auto text =
        literal_text(*value, "Pipeline parameter '" + escape_control_bytes(*name) + "' value");
    if (!text) return std::unexpected(std::move(text.error()));
    // A repeated name replaces the earlier value: "size" given as 1 and then 2 leaves "2".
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
    // Unlike named parameters, a binding may be a mere reference, so its members are looked up in
    // the resolved element.
    auto binding = resolve_reference(element, index);
    if (!binding) return std::unexpected(std::move(binding.error()));
    const Json* parameter = find_member(**binding, "qv:bindsParameter");
    const Json* value = find_member(**binding, "qv:value");
    if (parameter == nullptr || value == nullptr || !has_member(*parameter, "@id")) continue;
    auto iri = member_text(*parameter, "@id", "Pipeline binding qv:bindsParameter @id");
    if (!iri) return std::unexpected(std::move(iri.error()));
    // The key is expanded at once, so the prefix map must be complete when this form is read. Two
    // spellings of one IRI then meet in one entry, and the later value stays.
    std::string key = expand_iri(prefixes, *iri);
    auto text = literal_text(*value, "Pipeline binding '" + escape_control_bytes(key) + "' value");
    if (!text) return std::unexpected(std::move(text.error()));
    out.parameter_bindings.insert_or_assign(std::move(key), std::move(*text));
  }
  return {};
}

}  // namespace

// Both at() and get() throw types derived from Json::exception, so an absent key would also be
// reported as "must be a string". The callers here test for the member first to keep the two cases
// apart.
std::expected<std::string, std::string> member_text(const Json& object, std::string_view key,
                                                    std::string_view what) {
  try {
    return object.at(key).get<std::string>();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(what) +
                           " must be a string: " + escape_control_bytes(e.what()));
  }
}

// {"@id": "a"} is a reference and gives false; {"@id": "a", "qv:sourceNode": "b"} gives true, as
// it carries content.
bool stands_for_itself(const Json& value) {
  if (!has_member(value, "@id")) return true;
  for (std::string_view member : kContentMembers)
    if (has_member(value, member)) return true;
  return false;
}

// Follows one step only: the element found is not resolved again. The result points into the
// document or at the argument itself, so both must outlive its use.
std::expected<const Json*, std::string> resolve_reference(const Json& value,
                                                          const GraphIndex& index) {
  if (stands_for_itself(value)) return &value;
  auto id = member_text(value, "@id", "Pipeline reference @id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto found = index.find(*id);
  // An unknown "@id" is no error here. The bare reference comes back, and read_node then rejects
  // it for its missing "qv:nodeDefinition".
  return found == index.end() ? &value : found->second;
}

std::expected<PipelineNode, std::string> read_node(const Json& node, bool named_form,
                                                   const GraphIndex& index,
                                                   const PrefixMap& prefixes) {
  const Json* definition = find_member(node, "qv:nodeDefinition");
  if (definition == nullptr || !has_member(node, "@id"))
    return std::unexpected(std::string("Pipeline node missing @id or qv:nodeDefinition"));
  auto id = member_text(node, "@id", "Pipeline node @id");
  if (!id) return std::unexpected(std::move(id.error()));
  PipelineNode out;
  out.id = std::move(*id);
  // Only the presence of the definition was tested above; its IRI is stored with any prefix still
  // on it.
  out.step_iri = read_iri(*definition);
  auto filled = named_form ? read_named_parameters(node, out)
                           : read_parameter_bindings(node, index, prefixes, out);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return out;
}

std::expected<PipelineConnection, std::string> read_connection(const Json& connection) {
  // Only both ends are required. Ports that are absent become empty strings, and a label that is
  // no string is ignored.
  if (!has_member(connection, "qv:sourceNode") || !has_member(connection, "qv:targetNode"))
    return std::unexpected(std::string("Pipeline connection missing qv:sourceNode/qv:targetNode"));
  PipelineConnection out;
  out.source_node = member_iri(connection, "qv:sourceNode");
  out.source_port = member_iri(connection, "qv:sourcePortKey");
  out.target_node = member_iri(connection, "qv:targetNode");
  out.target_port = member_iri(connection, "qv:targetPortKey");
  const Json* label = find_member(connection, "qv:targetLabel");
  if (label != nullptr && label->is_string()) out.target_label = label->get<std::string>();
  return out;
}

// With "ex" mapped to "urn:x/", the text "ex:load" has its colon at 2, so three characters are
// replaced and "urn:x/load" results. Text without a colon or with an unknown prefix stays as it
// is. Web addresses return first, so a prefix named "http" cannot rewrite them.
void expand_iri_in_place(const PrefixMap& prefixes, std::string& text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  auto found = prefixes.find(text.substr(0, colon));
  if (found == prefixes.end()) return;
  text.replace(0, colon + 1, found->second);
}

}  // namespace qv::document
