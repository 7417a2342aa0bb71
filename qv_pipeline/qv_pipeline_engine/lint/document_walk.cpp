/*
 * Reads a pipeline document into nodes and connections that keep their place in it, noting
 * problems as findings and going on where it can. Prefixes come first from "@context", then the
 * pipeline object is picked, with "@graph" indexed on the way, and last its nodes and connections
 * are read. These steps share one Reading, used to expand IRIs and to follow references to graph
 * elements. The result holds copies, so it may outlive the parsed JSON.
 */
#include "lint/document_walk.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include "document/control_bytes.h"
#include "document/json_ld.h"
#include "document/json_text.h"
#include "document/vocabulary.h"
#include "lint/close_names.h"

namespace qv::lint {
namespace {

using document::Json;

// The lists hold member names as written in the document, without prefix expansion. A member that
// the code below starts to read has to be added to its list too, or check_members reports it as
// not read. The two header members are listed although nothing here reads them, which keeps them
// from being reported.
const std::vector<std::string> kPipelineMembers = {"@id",
                                                   "@type",
                                                   "@context",
                                                   "@graph",
                                                   "qv:hasNode",
                                                   "qv:hasPipelineNode",
                                                   "qv:hasConnection",
                                                   "qv:hasStepsHeader",
                                                   "qv:hasPluginsHeader"};
// Both parameter members count as known here, whichever form the pipeline uses. The one that does
// not fit the form gets its own, more exact warning in read_nodes.
const std::vector<std::string> kNodeMembers = {"@id", "@type", "qv:nodeDefinition",
                                               "qv:hasParameter", "qv:hasParameterBinding"};
const std::vector<std::string> kParameterMembers = {"@id", "@type", "qv:parameterName",
                                                    "qv:parameterValue"};
const std::vector<std::string> kBindingMembers = {"@id", "@type", "qv:bindsParameter", "qv:value"};
const std::vector<std::string> kConnectionMembers = {"@id",           "@type",
                                                     "qv:sourceNode", "qv:sourcePortKey",
                                                     "qv:targetNode", "qv:targetPortKey",
                                                     "qv:targetLabel"};

// Members in the system's namespace that it does not read, and any member
// one slip away from one it does: the reader passes both over in silence.
void check_members(const Json& object, const std::vector<std::string>& known,
                   const std::string& place, Findings& findings) {
  // An element that is no object has no members to check; telling the user about it is left to the
  // caller.
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // A member outside the namespace is reported only when it looks like a slip: "@typ" is one
    // edit from "@type" and gets a warning, while a foreign member far from all known names
    // passes. A "qv:" member is reported either way, with a suggestion if one is near.
    auto close = closest_name(key, known);
    if (!close && !key.starts_with("qv:")) continue;
    add_finding(findings, Severity::kWarning, place,
                "unknown member " + in_quotes(key) + ", not read" + suggestion(key, known));
  }
}

// What one walk knows about the whole document. It is filled before nodes and connections are read
// and is const from then on, so the references that resolved() hands out stay valid.
struct Reading {
  document::PrefixMap prefixes;
  // Copies of the "@graph" elements by their "@id" as written; empty when the document has no
  // graph, and then resolved() returns its argument.
  std::unordered_map<std::string, Json> graph;
};

// A bare reference to a "@graph" element stands for that element.
const Json& resolved(const Json& value, const Reading& reading) {
  // The result refers either to the argument or to an entry of reading.graph, so both must outlive
  // its use.
  if (!value.is_object()) return value;
  const Json* id = document::find_member(value, "@id");
  if (id == nullptr || !id->is_string()) return value;
  // An element that has an "@id" and also one of these members is a definition written in place,
  // not a reference, and is used as it stands. So {"@id": "n1"} is looked up in the graph, but the
  // same object with a qv:nodeDefinition is not.
  for (const char* own :
       {"qv:nodeDefinition", "qv:sourceNode", "qv:targetNode", "qv:bindsParameter"}) {
    if (document::has_member(value, own)) return value;
  }
  // An id the graph does not hold gives back the bare reference; the caller then reports the
  // members it lacks.
  auto found = reading.graph.find(id->get<std::string>());
  return found == reading.graph.end() ? value : found->second;
}

// "@type" may be one string or an array of them. Expanding before the comparison lets a prefixed
// name and the full IRI match alike; array elements that are not strings are passed over.
bool is_pipeline_type(const Json& type, const document::PrefixMap& prefixes) {
  const std::string wanted = document::vocabulary_iri(document::kPipelineTypeLocal);
  if (type.is_string()) return document::expand_iri(prefixes, type.get<std::string>()) == wanted;
  if (!type.is_array()) return false;
  for (const Json& element : type) {
    if (element.is_string() && document::expand_iri(prefixes, element.get<std::string>()) == wanted)
      return true;
  }
  return false;
}

// Picks the object that holds the pipeline and fills reading.graph. The result points into `root`,
// not into the copies, so `root` must stay alive while it is used.
const Json& pipeline_object(const Json& root, Reading& reading) {
  const Json* graph = document::find_member(root, "@graph");
  if (graph == nullptr || !graph->is_array()) return root;
  for (const Json& element : *graph) {
    const Json* id = document::find_member(element, "@id");
    // When two elements share an id, the later one replaces the earlier.
    if (id != nullptr && id->is_string()) reading.graph[id->get<std::string>()] = element;
  }
  // The first element that lists nodes or has the pipeline type wins, in document order. The index
  // above is complete by then, so references work in both directions, to elements before and after
  // the pipeline.
  for (const Json& element : *graph) {
    if (!element.is_object()) continue;
    if (document::has_member(element, "qv:hasNode") ||
        document::has_member(element, "qv:hasPipelineNode"))
      return element;
    const Json* type = document::find_member(element, "@type");
    if (type != nullptr && is_pipeline_type(*type, reading.prefixes)) return element;
  }
  // No element qualified: the root is read as the pipeline, and read_nodes reports the nodes it
  // lacks.
  return root;
}

// Parameters of the qv:hasNode form, stored under their plain name, which check_parameters later
// compares with the keys of the step.
void read_named_parameters(const Json& node, WalkedNode& walked, Findings& findings) {
  const Json* list = document::find_member(node, "qv:hasParameter");
  if (list == nullptr) return;
  std::size_t position = 0;
  for (const Json& parameter : document::as_list(*list)) {
    // Counted before any skip, so the number in the place is that of the element in the document.
    ++position;
    const std::string place = walked.place + ", parameter " + std::to_string(position);
    check_members(parameter, kParameterMembers, place, findings);
    const Json* name = document::find_member(parameter, "qv:parameterName");
    const Json* value = document::find_member(parameter, "qv:parameterValue");
    if (name == nullptr || value == nullptr) {
      add_finding(findings, Severity::kWarning, place,
                  "needs both qv:parameterName and qv:parameterValue; skipped");
      continue;
    }
    if (!name->is_string()) {
      add_finding(findings, Severity::kError, place, "qv:parameterName is not a string");
      continue;
    }
    auto text = document::read_literal_text(*value);
    // The parameter then stays unset, or keeps the value an earlier entry gave it.
    if (!text) continue;
    const std::string key = name->get<std::string>();
    // Reported at the node, since the repetition concerns the list and not one entry. With "size"
    // given as 1 and then 2, the finding is added and 2 is kept.
    if (walked.node.parameters.contains(key))
      add_finding(
          findings, Severity::kWarning, walked.place,
          "parameter " + in_quotes(key) + " is given more than once; the last value is used");
    walked.node.parameters[key] = *text;
  }
}

// Bindings of the qv:hasPipelineNode form. Unlike named parameters, an element here may be a
// reference into "@graph".
void read_bindings(const Json& node, const Reading& reading, WalkedNode& walked,
                   Findings& findings) {
  const Json* list = document::find_member(node, "qv:hasParameterBinding");
  if (list == nullptr) return;
  std::size_t position = 0;
  for (const Json& element : document::as_list(*list)) {
    ++position;
    const Json& binding = resolved(element, reading);
    const std::string place = walked.place + ", binding " + std::to_string(position);
    check_members(binding, kBindingMembers, place, findings);
    const Json* binds = document::find_member(binding, "qv:bindsParameter");
    const Json* value = document::find_member(binding, "qv:value");
    const Json* id = binds != nullptr ? document::find_member(*binds, "@id") : nullptr;
    if (id == nullptr || !id->is_string() || value == nullptr) {
      add_finding(findings, Severity::kWarning, place,
                  "needs qv:bindsParameter with an '@id' and qv:value; skipped");
      continue;
    }
    auto text = document::read_literal_text(*value);
    if (!text) continue;
    // Stored under the expanded IRI, because check_parameters compares it with the parameter IRIs
    // of the catalog. A later binding for the same IRI replaces the earlier one.
    walked.node.parameter_bindings[document::expand_iri(reading.prefixes, id->get<std::string>())] =
        *text;
  }
}

void read_nodes(const Json& pipeline, const Reading& reading, WalkedDocument& walked,
                Findings& findings) {
  // The list member decides the form for all nodes: qv:hasNode wins when both are there, and its
  // nodes use qv:hasParameter; otherwise they use qv:hasParameterBinding.
  const bool named = document::has_member(pipeline, "qv:hasNode");
  const Json* list = document::find_member(pipeline, named ? "qv:hasNode" : "qv:hasPipelineNode");
  if (list == nullptr) {
    add_finding(findings, Severity::kError, "pipeline",
                "has neither qv:hasNode nor qv:hasPipelineNode, so it has no nodes");
    return;
  }
  std::size_t position = 0;
  for (const Json& element : document::as_list(*list)) {
    // Positions count skipped elements too, so they are not indexes into walked.nodes: if the
    // second of three elements is no object, the third has position 3 and index 1.
    ++position;
    const Json& node = resolved(element, reading);
    WalkedNode entry;
    entry.position = position;
    entry.place = "node " + std::to_string(position);
    const Json* id = document::find_member(node, "@id");
    if (id != nullptr && id->is_string()) {
      entry.node.id = id->get<std::string>();
      entry.place = "node " + in_quotes(entry.node.id);
    }
    if (!node.is_object()) {
      add_finding(findings, Severity::kError, entry.place, "is not an object");
      continue;
    }
    // From here on the node is kept whatever it lacks, so that connections to it can still be
    // checked by id.
    check_members(node, kNodeMembers, entry.place, findings);
    if (id == nullptr)
      add_finding(findings, Severity::kError, entry.place, "has no @id");
    else if (!id->is_string())
      add_finding(findings, Severity::kError, entry.place, "@id is not a string");
    const Json* step = document::find_member(node, "qv:nodeDefinition");
    if (step == nullptr) {
      add_finding(findings, Severity::kError, entry.place, "has no qv:nodeDefinition");
    } else {
      entry.node.step_iri = document::expand_iri(reading.prefixes, document::read_iri(*step));
      if (entry.node.step_iri.empty())
        add_finding(findings, Severity::kError, entry.place,
                    "qv:nodeDefinition is neither a string nor an object with '@id'");
    }
    const char* other = named ? "qv:hasParameterBinding" : "qv:hasParameter";
    if (document::has_member(node, other))
      add_finding(findings, Severity::kWarning, entry.place,
                  std::string(other) + " is not read in a pipeline that lists its nodes under " +
                      (named ? "qv:hasNode" : "qv:hasPipelineNode"));
    if (named)
      read_named_parameters(node, entry, findings);
    else
      read_bindings(node, reading, entry, findings);
    // The id is non-empty only if "@id" was found to be a string, so the pointer is not null by
    // the time it is used here.
    entry.has_step = !entry.node.id.empty() && !entry.node.step_iri.empty() && id->is_string();
    walked.nodes.push_back(std::move(entry));
  }
}

std::string text_or_empty(const Json* value) {
  return value != nullptr ? document::read_iri(*value) : std::string();
}

void read_connections(const Json& pipeline, const Reading& reading, WalkedDocument& walked,
                      Findings& findings) {
  const Json* list = document::find_member(pipeline, "qv:hasConnection");
  if (list == nullptr) return;
  std::size_t position = 0;
  for (const Json& element : document::as_list(*list)) {
    ++position;
    const Json& item = resolved(element, reading);
    WalkedConnection entry;
    entry.position = position;
    document::PipelineConnection& c = entry.connection;
    // Node ids are kept as written, just as read_nodes keeps them, so the two match as text. Only
    // the ports are expanded.
    c.source_node = text_or_empty(document::find_member(item, "qv:sourceNode"));
    c.target_node = text_or_empty(document::find_member(item, "qv:targetNode"));
    entry.place = "connection " + std::to_string(position) + " (" +
                  document::escape_control_bytes(c.source_node) + " -> " +
                  document::escape_control_bytes(c.target_node) + ")";
    check_members(item, kConnectionMembers, entry.place, findings);
    // Tests for the members, not for their text. A member that is there but yields no id passes
    // with an empty string and is reported later as a node that is not in the pipeline.
    if (!document::has_member(item, "qv:sourceNode") ||
        !document::has_member(item, "qv:targetNode")) {
      add_finding(findings, Severity::kError, entry.place,
                  "needs both qv:sourceNode and qv:targetNode");
      continue;
    }
    const std::string source_port = text_or_empty(document::find_member(item, "qv:sourcePortKey"));
    const std::string target_port = text_or_empty(document::find_member(item, "qv:targetPortKey"));
    // A port key that is absent or unreadable stays empty and is not expanded.
    c.source_port = source_port.empty() ? "" : document::expand_iri(reading.prefixes, source_port);
    c.target_port = target_port.empty() ? "" : document::expand_iri(reading.prefixes, target_port);
    if (const Json* label = document::find_member(item, "qv:targetLabel");
        label != nullptr && label->is_string())
      c.target_label = label->get<std::string>();
    walked.connections.push_back(std::move(entry));
  }
}

}  // namespace

std::optional<WalkedDocument> walk_pipeline_document(const std::string& path, Findings& findings) {
  auto text = document::read_file_text(path);
  if (!text) {
    // An empty place marks a finding about the whole file; finding_line then prints the message
    // right after the severity.
    add_finding(findings, Severity::kError, "", "cannot be opened");
    return std::nullopt;
  }
  auto root = document::parse_json_prefix(*text);
  if (!root) {
    add_finding(findings, Severity::kError, "", "is not JSON: " + root.error());
    return std::nullopt;
  }
  Reading reading;
  // The prefixes must be there before pipeline_object runs, since its type test expands names with
  // them. A context that gives a message is noted, and the walk goes on with the prefixes that
  // were returned.
  if (const Json* context = document::find_member(*root, "@context")) {
    std::string message;
    reading.prefixes = document::load_context(*context, document::parent_directory(path),
                                              document::ContextMessages::kPipeline, message);
    if (!message.empty()) add_finding(findings, Severity::kError, "@context", message);
  }
  const Json& pipeline = pipeline_object(*root, reading);
  check_members(pipeline, kPipelineMembers, "pipeline", findings);
  WalkedDocument walked;
  read_nodes(pipeline, reading, walked, findings);
  read_connections(pipeline, reading, walked, findings);
  return walked;
}

}  // namespace qv::lint
