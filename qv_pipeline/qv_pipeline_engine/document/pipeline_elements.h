#pragma once

// One node or connection of a pipeline document, read from its JSON object.
// Step and port IRIs come back as written: the prefixes that expand them may
// stand anywhere in the document, so expanding waits until all of it is read.

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "document/json_ld.h"
#include "document/pipeline_spec.h"

namespace qv::document {

// "@graph" elements by their "@id"; they point into the document being read.
using GraphIndex = std::unordered_map<std::string, const Json*>;

// A member the reader needs as text. A malformed document may hold another JSON
// type there; the library's description of that becomes part of the message.
[[nodiscard]] std::expected<std::string, std::string> member_text(const Json& object,
                                                                  std::string_view key,
                                                                  std::string_view what);

// Members that mark an object as carrying its own content, not as a reference.
inline constexpr std::string_view kContentMembers[] = {"qv:nodeDefinition", "qv:sourceNode",
                                                       "qv:targetNode", "qv:bindsParameter"};

// True when a list element is read as it stands, not as a reference to a
// "@graph" element: it has no "@id", or it carries content of its own.
[[nodiscard]] bool stands_for_itself(const Json& value);

// A list element that is only a reference ({"@id": ...} naming a "@graph"
// element) stands for that element; anything else stands for itself. The
// "@id" is read only for references, so a node with a malformed "@id" of its
// own is reported as a node.
[[nodiscard]] std::expected<const Json*, std::string> resolve_reference(const Json& value,
                                                                        const GraphIndex& index);

// A node; named_form selects "qv:hasParameter" (index and prefixes unused)
// over "qv:hasParameterBinding". The step IRI is left unexpanded.
[[nodiscard]] std::expected<PipelineNode, std::string> read_node(const Json& node, bool named_form,
                                                                 const GraphIndex& index,
                                                                 const PrefixMap& prefixes);

// A connection, with its port IRIs unexpanded.
[[nodiscard]] std::expected<PipelineConnection, std::string> read_connection(
    const Json& connection);

// expand_iri on a string in place; unchanged text is not copied.
void expand_iri_in_place(const PrefixMap& prefixes, std::string& text);

}  // namespace qv::document
