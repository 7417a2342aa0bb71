#include "observe/plan_graph.h"

#include <string_view>

#include "document/json_ld.h"
#include "document/vocabulary.h"

namespace qv::observe {
namespace {

constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema#";
constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// Control bytes would end a line of the DOT text or mean nothing in a label.
char shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F ? '?' : c;
}

// Text for a quoted DOT string that is not a record: the quote and the
// backslash are escaped, the latter so that ids cannot form "\n" or "\N".
std::string quoted_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += shown(c);
  }
  return out;
}

// Text inside a record field: also the characters that build records, and
// spaces, which records would otherwise take as token separators.
std::string field_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("{}|<>\"\\ ").find(c) != std::string_view::npos) out += '\\';
    out += shown(c);
  }
  return out;
}

// xsd:double, rdf:JSON, qv:...; other IRIs by their local name.
std::string compact_datatype(std::string_view iri) {
  for (auto [prefix, space] : {std::pair{"xsd:", kXsdNamespace}, std::pair{"rdf:", kRdfNamespace},
                               std::pair{"qv:", document::kVocabularyNamespace}}) {
    if (iri.starts_with(space)) return prefix + std::string(iri.substr(space.size()));
  }
  return std::string(document::local_name(iri));
}

// Keys are IRIs; their local name is what a pipeline's connections name.
std::string port_name(const catalog::PortDescriptor& port, std::size_t index) {
  return port.key.empty() ? "#" + std::to_string(index)
                          : std::string(document::local_name(port.key));
}

// {<i0> a|<i1> b}: one field per port; empty for none.
std::string port_row(const std::vector<catalog::PortDescriptor>& ports, char side) {
  std::string row;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    row += i == 0 ? "{" : "|";
    row += '<';
    row += side;
    row += std::to_string(i) + "> " + field_text(port_name(ports[i], i));
    if (ports[i].is_multi) row += field_text(" [multi]");
  }
  if (!row.empty()) row += "}";
  return row;
}

void add_node(std::string& out, const plan::PlanNode& node, std::size_t index) {
  const bool builtin = node.builtin_kind != plan::kPluginStep;
  std::string title = field_text(node.id) + "\\n" + field_text(document::local_name(node.step_iri));
  if (builtin) title += field_text(" (built-in)");
  const std::string inputs = port_row(node.descriptor->inputs, 'i');
  const std::string outputs = port_row(node.descriptor->outputs, 'o');
  std::string label = "{";
  if (!inputs.empty()) label += inputs + "|";
  label += title;
  if (!outputs.empty()) label += "|" + outputs;
  label += "}";
  out += "  n" + std::to_string(index) + " [label=\"" + label + "\"";
  if (builtin) out += ", style=filled, fillcolor=\"#fde9c9\"";
  out += "];\n";
}

bool valid_index(std::int32_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

void add_edge(std::string& out, const plan::ExecutionPlan& plan, const plan::PlanEdge& edge) {
  const std::size_t count = plan.nodes.size();
  if (!valid_index(edge.source_node_index, count) || !valid_index(edge.target_node_index, count))
    return;
  const auto& outputs = plan.nodes[edge.source_node_index].descriptor->outputs;
  const auto& inputs = plan.nodes[edge.target_node_index].descriptor->inputs;
  if (!valid_index(edge.source_port_index, outputs.size()) ||
      !valid_index(edge.target_port_index, inputs.size()))
    return;
  const catalog::PortDescriptor& source = outputs[edge.source_port_index];
  const catalog::PortDescriptor& target = inputs[edge.target_port_index];
  std::string label = port_name(source, edge.source_port_index) + " \u2192 " +
                      port_name(target, edge.target_port_index);
  // A multi-input port receives the value under the connection's label.
  if (target.is_multi) label += " as " + edge.label;
  const std::string& datatype = source.datatype.empty() ? target.datatype : source.datatype;
  out += "  n" + std::to_string(edge.source_node_index) + ":o" +
         std::to_string(edge.source_port_index) + ":s -> n" +
         std::to_string(edge.target_node_index) + ":i" + std::to_string(edge.target_port_index) +
         ":n [label=\"" + quoted_text(label);
  if (!datatype.empty()) out += "\\n" + quoted_text(compact_datatype(datatype));
  out += "\"];\n";
}

}  // namespace

std::string plan_to_dot(const plan::ExecutionPlan& plan) {
  std::string out =
      "digraph plan {\n"
      "  graph [rankdir=TB, fontname=\"Helvetica\", nodesep=0.4, ranksep=0.6];\n"
      "  node [shape=record, fontname=\"Helvetica\", fontsize=10];\n"
      "  edge [fontname=\"Helvetica\", fontsize=9];\n";
  for (std::size_t n = 0; n < plan.nodes.size(); ++n) add_node(out, plan.nodes[n], n);
  for (const plan::PlanEdge& edge : plan.edges) add_edge(out, plan, edge);
  for (std::size_t level = 0; level < plan.levels.size(); ++level) {
    out += "  { rank=same;";
    for (std::int32_t n : plan.levels[level])
      if (valid_index(n, plan.nodes.size())) out += " n" + std::to_string(n) + ";";
    out += " }  // level " + std::to_string(level) + "\n";
  }
  out += "}\n";
  return out;
}

}  // namespace qv::observe
