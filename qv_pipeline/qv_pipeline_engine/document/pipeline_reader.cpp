/*
 * Builds a complete pipeline specification from a document file. The file is parsed with its node
 * and connection arrays already folded, then the prefixes are loaded, "@graph" is indexed and the
 * element that is the pipeline is chosen. Nodes, connections and header paths are read from it in
 * that order, and the first failure ends the work with its message. The index and the chosen
 * element are pointers into the folded document, which must therefore stay alive and unchanged
 * until reading is done.
 */
#include "document/pipeline_reader.h"

#include <span>
#include <string_view>
#include <utility>

#include "document/control_bytes.h"
#include "document/json_ld.h"
#include "document/pipeline_elements.h"
#include "document/pipeline_events.h"
#include "document/vocabulary.h"

namespace qv::document {
namespace {

// Stores the addresses of the array's elements, so the graph must not be modified afterwards.
// Elements without "@id" cannot be referred to and are left out. If two share an "@id", the later
// one wins, while an "@id" that is no string fails the document.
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

// Names are expanded before the comparison, so a prefixed type and its full IRI both match. In an
// array, one match is enough, and entries that are no strings are passed over.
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

// A node list is enough without any "@type". The test works on folded lists too, because the
// marker keeps the member present.
bool qualifies_as_pipeline(const Json& element, const PrefixMap& prefixes) {
  if (has_member(element, "qv:hasNode") || has_member(element, "qv:hasPipelineNode")) return true;
  const Json* type = find_member(element, "@type");
  return type != nullptr && is_pipeline_type(*type, prefixes);
}

// Elements read from their JSON, in list order; `read` turns one resolved
// element into a record.
template <typename Record, typename Read>
std::expected<void, std::string> read_list_elements(std::span<const Json> list,
                                                    const GraphIndex& index, Read read,
                                                    std::vector<Record>& out) {
  out.reserve(out.size() + list.size());
  for (const Json& element : list) {
    // Resolving comes first, so `read` sees the "@graph" element in place of a reference to it.
    auto resolved = resolve_reference(element, index);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto record = read(**resolved);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return {};
}

// The same for a list folded while parsing: records already read, kept
// elements read now, in document order up to the first failure. Each chunk
// of records is let go once moved, so its memory serves what follows.
template <typename Record, typename Read>
std::expected<void, std::string> read_folded_elements(FoldedList<Record>& list,
                                                      const GraphIndex& index, Read read,
                                                      std::vector<Record>& out) {
  out.reserve(out.size() + list.size);
  // Two cursors run side by side: chunk and in_chunk over the stored records, next_kept over the
  // elements still in JSON.
  std::size_t chunk = 0, in_chunk = 0, next_kept = 0;
  // Every position before a failure is in either the chunks or kept. With size 4, an element kept
  // at 1 and a failure at 3, positions 0 and 2 take the first two records, 1 is read now and 3
  // returns the stored message. If the element at 1 fails, its message is returned instead, as it
  // stands earlier in the document.
  for (std::size_t position = 0; position < list.size; ++position) {
    if (next_kept < list.kept.size() && list.kept[next_kept].first == position) {
      const Json& element = list.kept[next_kept++].second;
      // Passing a list of one sends a kept element through the same resolving and reading as an
      // unfolded list. The space was reserved above, so this does not make the output grow.
      auto done = read_list_elements(std::span<const Json>(&element, 1), index, read, out);
      if (!done) return done;
    } else if (list.failure && list.failure->first == position) {
      return std::unexpected(std::move(list.failure->second));
    } else {
      out.push_back(std::move(list.chunks[chunk][in_chunk]));
      if (++in_chunk == list.chunks[chunk].size()) {
        list.chunks[chunk] = {};
        ++chunk;
        in_chunk = 0;
      }
    }
  }
  return {};
}

std::expected<void, std::string> read_nodes(const Json& pipeline, const GraphIndex& index,
                                            const PrefixMap& prefixes, FoldedPipeline& folded,
                                            PipelineSpec& spec) {
  const Json* list = find_member(pipeline, "qv:hasNode");
  // The member that is present selects the parameter form, and "qv:hasNode" wins if both are
  // there.
  const bool named_form = list != nullptr;
  if (!named_form) list = find_member(pipeline, "qv:hasPipelineNode");
  if (list == nullptr)
    return std::unexpected(std::string("Pipeline missing qv:hasNode or qv:hasPipelineNode"));
  auto read = [&](const Json& node) { return read_node(node, named_form, index, prefixes); };
  // Lists under "qv:hasPipelineNode" have no marker and take the tree path, as does a "qv:hasNode"
  // that is not an array.
  const auto marker = folded_marker(*list);
  auto done = marker
                  ? read_folded_elements(folded.node_lists[marker->list], index, read, spec.nodes)
                  : read_list_elements(list_view(*list), index, read, spec.nodes);
  if (!done) return done;
  // Folded records were made before the prefixes were known, so step IRIs are expanded here for
  // both paths.
  for (PipelineNode& node : spec.nodes) expand_iri_in_place(prefixes, node.step_iri);
  return {};
}

std::expected<void, std::string> read_connections(const Json& pipeline, const GraphIndex& index,
                                                  const PrefixMap& prefixes, FoldedPipeline& folded,
                                                  PipelineSpec& spec) {
  const Json* list = find_member(pipeline, "qv:hasConnection");
  // A pipeline without connections is valid, whereas a missing node list is an error.
  if (list == nullptr) return {};
  auto read = [](const Json& connection) { return read_connection(connection); };
  const auto marker = folded_marker(*list);
  auto done = marker ? read_folded_elements(folded.connection_lists[marker->list], index, read,
                                            spec.connections)
                     : read_list_elements(list_view(*list), index, read, spec.connections);
  if (!done) return done;
  // Only the ports are expanded. Node names stay as written because node ids do too, and expanding
  // one side would stop them from matching.
  for (PipelineConnection& connection : spec.connections) {
    expand_iri_in_place(prefixes, connection.source_port);
    expand_iri_in_place(prefixes, connection.target_port);
  }
  return {};
}

// Paths from "qv:hasStepsHeader" / "qv:hasPluginsHeader" items, joined with the
// pipeline's directory unless they carry a scheme (then kept as written).
std::expected<void, std::string> read_header_paths(const Json& pipeline, std::string_view list_key,
                                                   std::string_view path_key,
                                                   const GraphIndex& index, const std::string& base,
                                                   std::vector<std::string>& paths) {
  // Headers are optional. An item without the path member is skipped, and a path that is no string
  // is ignored.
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
    // One header may name a single path or several; both are appended in document order.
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
  auto folded = read_folded_pipeline(path);
  // The two failures get different messages: a file that did not open is named by its path, while
  // a parse error carries the parser's description.
  if (!folded && !folded.error().opened)
    return std::unexpected("Failed to open pipeline file: " + escape_control_bytes(path));
  if (!folded)
    return std::unexpected("Failed to parse pipeline JSON: " +
                           escape_control_bytes(folded.error().description));
  const Json* document = &folded->document;

  PrefixMap prefixes;
  if (const Json* context = find_member(*document, "@context")) {
    std::string message;
    // Must come before the pipeline is chosen, since "@type" is compared in expanded form. Failure
    // is signalled by text in `message`, not by the returned map.
    prefixes = load_context(*context, base, ContextMessages::kPipeline, message);
    if (!message.empty()) return std::unexpected(std::move(message));
  }

  // The document itself is the pipeline unless a graph element qualifies. If neither holds a node
  // list, read_nodes reports that.
  const Json* pipeline = document;
  GraphIndex index;
  const Json* graph = find_member(*document, "@graph");
  if (graph != nullptr && graph->is_array()) {
    auto built = build_graph_index(*graph);
    if (!built) return std::unexpected(std::move(built.error()));
    index = std::move(*built);
    for (const Json& element : *graph) {
      if (qualifies_as_pipeline(element, prefixes)) {
        // The first qualifying element is taken. Lists folded from other elements are not looked
        // at, so failures stored in them do not surface.
        pipeline = &element;
        break;
      }
    }
  }

  PipelineSpec spec;
  // Reading moves the records out of the folded lists, so each list can be read once. The later
  // steps run only while `step` holds no error.
  auto step = read_nodes(*pipeline, index, prefixes, *folded, spec);
  if (step) step = read_connections(*pipeline, index, prefixes, *folded, spec);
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
