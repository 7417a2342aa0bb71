/*
 * Checks a pipeline document against the step catalog, the type registry and the plugins, as far
 * as the caller supplies them, and also builds a plan from whatever part of the document is
 * usable. lint_pipeline walks the document, then runs the checks over one shared Linted: nodes are
 * indexed and matched to steps, connections are counted per port, and ports and cycles are judged
 * from those counts and edges. That order matters, since each stage reads what earlier ones
 * stored. partial_plan repeats the walk on its own and drops the findings.
 */
#include "lint/pipeline_lint.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "catalog/step_signature.h"
#include "document/control_bytes.h"
#include "document/json_ld.h"
#include "document/vocabulary.h"
#include "lint/close_names.h"
#include "lint/document_walk.h"
#include "plan/connections.h"
#include "plan/parameter_values.h"
#include "plan/plan_builder.h"

namespace qv::lint {
namespace {

// The node each id names in a run: the last node with that id.
using NodeIds = std::unordered_map<std::string, std::size_t>;  // id -> index into nodes

// The working state of one lint run. The per-node vectors run parallel to walked.nodes and must
// have an entry for each node, known step or not. The document and the catalog are only referred
// to, so both must outlive it.
struct Linted {
  const WalkedDocument& walked;
  const catalog::StepCatalog& catalog;
  const catalog::TypeRegistry* registry;
  plugins::PluginHost* host;
  std::vector<const catalog::StepDescriptor*> steps;  // per node; null when unknown
  NodeIds ids;
  // Each id once, in order of first use: the candidates for suggestions.
  std::vector<std::string> id_list;
  // Per node: how many connections reach each input and leave each output.
  std::vector<std::vector<int>> inputs_fed;
  std::vector<std::vector<int>> outputs_used;
  // Duplicate ids are already settled here: an edge leads to the last node with the id.
  std::vector<std::pair<std::size_t, std::size_t>> edges;  // resolved node pairs
};

// Empty keys are left out, so a parameter named '' in the document is not taken for a known one,
// and no blank name turns up in a suggestion.
std::vector<std::string> keys_of(const std::vector<catalog::ParameterDescriptor>& parameters) {
  std::vector<std::string> keys;
  for (const auto& parameter : parameters)
    if (!parameter.key.empty()) keys.push_back(parameter.key);
  return keys;
}

// Local names are shorter and easier to read in a message than full keys; check_connection
// shortens the misspelt port the same way before comparing.
std::vector<std::string> port_names(const std::vector<catalog::PortDescriptor>& ports) {
  std::vector<std::string> names;
  for (const auto& port : ports) names.emplace_back(document::local_name(port.key));
  return names;
}

// Fills ids and id_list. For nodes a, b, a the map holds a -> 2 and b -> 1, the list holds a, b,
// and the finding names nodes 1 and 3: indexes count from 0, positions from 1.
void index_nodes(Linted& lint, Findings& findings) {
  std::map<std::string, std::vector<std::size_t>> positions;
  for (std::size_t i = 0; i < lint.walked.nodes.size(); ++i) {
    const WalkedNode& node = lint.walked.nodes[i];
    // Nodes without an id cannot be named by a connection, so an empty id is not stored and
    // looking one up fails.
    if (node.node.id.empty()) continue;
    lint.ids[node.node.id] = i;
    positions[node.node.id].push_back(node.position);
    if (positions[node.node.id].size() == 1) lint.id_list.push_back(node.node.id);
  }
  // The ordered map makes these findings come out sorted by id.
  for (const auto& [id, at] : positions) {
    if (at.size() < 2) continue;
    std::string list;
    for (std::size_t p : at) list += (list.empty() ? "" : ", ") + std::to_string(p);
    add_finding(findings, Severity::kWarning, "node " + in_quotes(id),
                "the id is used by nodes " + list + "; connections reach only the last of them");
  }
}

void check_parameters(const WalkedNode& node, const catalog::StepDescriptor& step,
                      Findings& findings) {
  // Both forms are checked for every node; the one the document does not use is empty.
  const std::vector<std::string> keys = keys_of(step.parameters);
  for (const auto& [name, value] : node.node.parameters) {
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
    add_finding(findings, Severity::kWarning, node.place,
                "parameter " + in_quotes(name) + " is not a parameter of step " +
                    in_quotes(step.iri) + " and is not used" +
                    suggestion(name, keys, "its parameters"));
  }
  std::vector<std::string> iris;
  for (const auto& parameter : step.parameters) iris.push_back(parameter.iri);
  for (const auto& [iri, value] : node.node.parameter_bindings) {
    if (std::find(iris.begin(), iris.end(), iri) != iris.end()) continue;
    add_finding(findings, Severity::kWarning, node.place,
                "binding for " + in_quotes(iri) + " names no parameter of step " +
                    in_quotes(step.iri) + " and is not used" + suggestion(iri, iris));
  }
  // The values as a run reads them: missing, out of range, of the wrong type.
  plan::ExecutionPlan scratch;
  for (const catalog::ParameterDescriptor& parameter : step.parameters) {
    // Only the error matters here. The scratch plan is there because the call needs one, and it is
    // dropped at the end.
    auto value = plan::make_parameter_value(node.node, parameter, scratch);
    if (!value) add_finding(findings, Severity::kError, node.place, value.error());
  }
}

// The plugin step a run would bind the node to: provided, and built against
// the catalog's description of it.
void check_binding(Linted& lint, const WalkedNode& node, const catalog::StepDescriptor& step,
                   Findings& findings) {
  // Without a host there is nothing to ask, and a builtin step is not looked up among the plugins.
  if (lint.host == nullptr || plan::builtin_kind_of(step.iri) != plan::kPluginStep) return;
  auto vtable = plugins::resolve_step(*lint.host, step.iri);
  if (!vtable) {
    add_finding(findings, Severity::kError, node.place, vtable.error());
    return;
  }
  const char* sig = (*vtable)->sig;
  // A plugin that gives no signature counts as a mismatch. The null test has to come first,
  // because a string must not be compared with a null pointer.
  if (sig == nullptr || catalog::signature_hash_hex(catalog::build_step_signature(step)) != sig)
    add_finding(findings, Severity::kError, node.place,
                "Signature mismatch for step: " + document::escape_control_bytes(step.iri) +
                    " (the plugin was built against another description of the step: run "
                    "qv_siggen on this catalog and rebuild it)");
}

// Finds the step of each node and sets up the per-node vectors that check_connection and
// check_ports index.
void check_steps(Linted& lint, Findings& findings) {
  std::vector<std::string> iris;
  for (const auto& [iri, step] : lint.catalog) iris.push_back(iri);
  // Sorting gives the candidates an order that does not depend on how the catalog iterates.
  std::sort(iris.begin(), iris.end());
  for (const WalkedNode& node : lint.walked.nodes) {
    const catalog::StepDescriptor* step = nullptr;
    // A node without an id or step IRI was already reported by the walk, so it is not looked up
    // and gets no second finding.
    if (node.has_step) {
      auto found = lint.catalog.find(node.node.step_iri);
      if (found == lint.catalog.end())
        add_finding(findings, Severity::kError, node.place,
                    "step " + in_quotes(node.node.step_iri) + " is not in the steps catalog" +
                        suggestion(node.node.step_iri, iris));
      else
        step = &found->second;
    }
    // Pushed before the early continue, so the vectors stay in step with walked.nodes. A step with
    // two inputs and one output starts with {0, 0} and {0}; an unknown step gets a null pointer
    // and two empty vectors.
    lint.steps.push_back(step);
    lint.inputs_fed.emplace_back(step != nullptr ? step->inputs.size() : 0, 0);
    lint.outputs_used.emplace_back(step != nullptr ? step->outputs.size() : 0, 0);
    if (step == nullptr) continue;
    check_binding(lint, node, *step, findings);
    check_parameters(node, *step, findings);
  }
}

// The node index the id names, or nothing (with a finding).
std::optional<std::size_t> node_named(const Linted& lint, const WalkedConnection& c,
                                      const std::string& id, const char* side, Findings& findings) {
  auto found = lint.ids.find(id);
  if (found != lint.ids.end()) return found->second;
  add_finding(findings, Severity::kError, c.place,
              std::string(side) + " node " + in_quotes(id) + " is not in the pipeline" +
                  suggestion(id, lint.id_list));
  return std::nullopt;
}

void check_connection(Linted& lint, const WalkedConnection& c, Findings& findings) {
  // Both ends are looked up before returning, so a connection with two wrong names gets two
  // findings.
  auto source = node_named(lint, c, c.connection.source_node, "source", findings);
  auto target = node_named(lint, c, c.connection.target_node, "target", findings);
  if (!source || !target) return;
  // Recorded before the ports are checked: a wrong port or an unknown step does not hide a cycle.
  lint.edges.emplace_back(*source, *target);
  const catalog::StepDescriptor* from = lint.steps[*source];
  const catalog::StepDescriptor* to = lint.steps[*target];
  // -1 stands for no usable port, either because the step is unknown or because the port was not
  // found. Only the second case adds a finding, since an unknown step has no ports to compare
  // with.
  std::int32_t out = -1, in = -1;
  if (from != nullptr) {
    out = plan::find_port_index(from->outputs, c.connection.source_port);
    if (out < 0)
      add_finding(findings, Severity::kError, c.place,
                  "output port " + in_quotes(c.connection.source_port) +
                      " is not an output of node " + in_quotes(c.connection.source_node) +
                      suggestion(document::local_name(c.connection.source_port),
                                 port_names(from->outputs), "its outputs"));
    else
      ++lint.outputs_used[*source][static_cast<std::size_t>(out)];
  }
  if (to != nullptr) {
    in = plan::find_port_index(to->inputs, c.connection.target_port);
    if (in < 0)
      add_finding(findings, Severity::kError, c.place,
                  "input port " + in_quotes(c.connection.target_port) +
                      " is not an input of node " + in_quotes(c.connection.target_node) +
                      suggestion(document::local_name(c.connection.target_port),
                                 port_names(to->inputs), "its inputs"));
    else
      ++lint.inputs_fed[*target][static_cast<std::size_t>(in)];
  }
  // Past this line both indexes are valid, which also means that `from` and `to` are not null.
  // Without a registry the types are not compared.
  if (out < 0 || in < 0 || lint.registry == nullptr) return;
  auto compatible =
      plan::check_datatypes(c.connection, from->outputs[static_cast<std::size_t>(out)],
                            to->inputs[static_cast<std::size_t>(in)], *lint.registry);
  if (!compatible) add_finding(findings, Severity::kError, c.place, compatible.error());
}

// Judges the counts that check_connection left, so it must run after all connections have been
// checked.
void check_ports(const Linted& lint, Findings& findings) {
  for (std::size_t n = 0; n < lint.walked.nodes.size(); ++n) {
    const catalog::StepDescriptor* step = lint.steps[n];
    // A step is only set for a node with has_step, hence with an id that index_nodes stored; this
    // is why ids.at() below finds it.
    if (step == nullptr) continue;
    const WalkedNode& node = lint.walked.nodes[n];
    // A node whose id another node took over is reached by no connection:
    // the duplicate id says so already.
    if (lint.ids.at(node.node.id) != n) continue;
    for (std::size_t p = 0; p < step->inputs.size(); ++p) {
      const catalog::PortDescriptor& port = step->inputs[p];
      // Counts only connections whose port was found. One with a misspelt input port leaves the
      // input at 0, so the user sees both the error at the connection and this warning at the
      // node.
      const int fed = lint.inputs_fed[n][p];
      if (fed == 0)
        add_finding(findings, Severity::kWarning, node.place,
                    "input port " + in_quotes(document::local_name(port.key)) +
                        " has no connection; the step receives nothing there");
      else if (fed > 1 && !port.is_multi)
        add_finding(findings, Severity::kWarning, node.place,
                    "input port " + in_quotes(document::local_name(port.key)) + " has " +
                        std::to_string(fed) +
                        " connections but takes one value; one of them is lost");
    }
    const bool sink =
        node.node.step_iri == document::vocabulary_iri(document::kTessarySinkStepLocal);
    const auto& used = lint.outputs_used[n];
    // The test for empty is needed because all_of is true for an empty range: a step without
    // outputs would be reported otherwise. One connected output is enough to keep the warning
    // away, and the sink step is exempt.
    if (!sink && !used.empty() &&
        std::all_of(used.begin(), used.end(), [](int u) { return u == 0; }))
      add_finding(findings, Severity::kWarning, node.place,
                  "none of its outputs is connected; what it computes reaches nothing");
  }
}

// Nodes that cannot be placed because the connections go round in a circle
// (or come from one).
void check_cycles(const Linted& lint, Findings& findings) {
  // Takes away nodes that wait for no input until none is left to take; what remains is on a cycle
  // or behind one. For a -> b, b -> c, c -> b, c -> d, taking a lowers b from 2 to 1 and then
  // nothing is ready, so b, c and d are listed.
  const std::size_t count = lint.walked.nodes.size();
  std::vector<int> in_degree(count, 0);
  std::vector<std::vector<std::size_t>> next(count);
  for (const auto& [from, to] : lint.edges) {
    // Two connections between the same nodes count twice here and are taken off twice below, so
    // they do no harm. A node connected to itself never reaches 0 and is listed.
    ++in_degree[to];
    next[from].push_back(to);
  }
  std::deque<std::size_t> ready;
  for (std::size_t n = 0; n < count; ++n)
    if (in_degree[n] == 0) ready.push_back(n);
  while (!ready.empty()) {
    const std::size_t n = ready.front();
    ready.pop_front();
    for (std::size_t t : next[n])
      if (--in_degree[t] == 0) ready.push_back(t);
  }
  std::string stuck;
  for (std::size_t n = 0; n < count; ++n) {
    if (in_degree[n] > 0)
      stuck += (stuck.empty() ? "" : ", ") + in_quotes(lint.walked.nodes[n].node.id);
  }
  if (!stuck.empty())
    add_finding(findings, Severity::kError, "connections",
                "they form a cycle; nodes on it or after it: " + stuck);
}

}  // namespace

Findings lint_pipeline(const LintSources& sources) {
  Findings findings;
  auto walked = walk_pipeline_document(sources.pipeline_path, findings);
  if (!walked) return findings;
  // Linted holds a reference, so it needs a catalog object even when the caller gives none; being
  // static, this one outlives the call.
  static const catalog::StepCatalog kNoCatalog;
  Linted lint{*walked,
              sources.catalog != nullptr ? *sources.catalog : kNoCatalog,
              sources.registry,
              sources.host,
              {},
              {},
              {},
              {},
              {},
              {}};
  // Has to come before the connection and port checks, which look nodes up in ids.
  index_nodes(lint, findings);
  if (sources.catalog != nullptr) {
    check_steps(lint, findings);
  } else {
    // Without a catalog no step is known, but the vectors still need one entry per node, because
    // the checks below index them. What remains is the check of node names and of cycles.
    lint.steps.assign(walked->nodes.size(), nullptr);
    lint.inputs_fed.assign(walked->nodes.size(), {});
    lint.outputs_used.assign(walked->nodes.size(), {});
  }
  for (const WalkedConnection& c : walked->connections) check_connection(lint, c, findings);
  check_ports(lint, findings);
  check_cycles(lint, findings);
  return findings;
}

// Builds what it can of the plan and leaves out the rest without a word; the findings are for
// lint_pipeline to report. A file that cannot be read gives an empty plan.
plan::ExecutionPlan partial_plan(const LintSources& sources) {
  plan::ExecutionPlan plan;
  Findings ignored;
  auto walked = walk_pipeline_document(sources.pipeline_path, ignored);
  if (!walked) return plan;
  NodeIds ids;
  for (const WalkedNode& walked_node : walked->nodes) {
    // Skipped nodes leave no gap, so an index into plan.nodes may differ from the index in the
    // walked document.
    if (walked_node.node.id.empty()) continue;
    plan::PlanNode node;
    node.id = walked_node.node.id;
    node.step_iri = walked_node.node.step_iri;
    node.builtin_kind = plan::builtin_kind_of(node.step_iri);
    // The default iterator only fills the other branch; the null test in the next condition keeps
    // it from being compared.
    auto step = sources.catalog != nullptr ? sources.catalog->find(node.step_iri)
                                           : catalog::StepCatalog::const_iterator{};
    if (sources.catalog != nullptr && step != sources.catalog->end()) {
      // The plan gets its own copy of the descriptor and so does not depend on the catalog staying
      // alive.
      node.descriptor = std::make_shared<const catalog::StepDescriptor>(step->second);
    } else {
      // The descriptor is never null, since the edges below read its ports. This one carries the
      // IRI but no ports, so connections at an unknown step find no port and are dropped; without
      // a catalog that goes for all of them.
      auto unknown = std::make_shared<catalog::StepDescriptor>();
      unknown->iri = node.step_iri;
      node.descriptor = std::move(unknown);
    }
    // Taken before the push, so the size is the index the node will get. With a repeated id the
    // last node wins, as in index_nodes.
    ids[node.id] = plan.nodes.size();
    plan.nodes.push_back(std::move(node));
  }
  for (const WalkedConnection& walked_connection : walked->connections) {
    const document::PipelineConnection& c = walked_connection.connection;
    auto source = ids.find(c.source_node);
    auto target = ids.find(c.target_node);
    if (source == ids.end() || target == ids.end()) continue;
    const std::int32_t out =
        plan::find_port_index(plan.nodes[source->second].descriptor->outputs, c.source_port);
    const std::int32_t in =
        plan::find_port_index(plan.nodes[target->second].descriptor->inputs, c.target_port);
    if (out < 0 || in < 0) continue;
    plan::PlanEdge edge;
    // As with nodes, the size before the push is the index of this edge. The edge lists of both
    // nodes store that index, and dropped connections use none up.
    edge.index = plan.edges.size();
    edge.source_node_index = static_cast<std::int32_t>(source->second);
    edge.source_port_index = out;
    edge.target_node_index = static_cast<std::int32_t>(target->second);
    edge.target_port_index = in;
    // The label from the document comes first; without one the edge is named after its source
    // port.
    edge.label =
        c.target_label.empty() ? std::string(document::local_name(c.source_port)) : c.target_label;
    edge.source_port_key = c.source_port;
    plan.nodes[source->second].out_edges.push_back(static_cast<std::int32_t>(edge.index));
    plan.nodes[target->second].in_edges.push_back(static_cast<std::int32_t>(edge.index));
    plan.edges.push_back(std::move(edge));
  }
  // If the levels cannot be computed, the plan is returned with none instead of a partial set.
  if (!plan::compute_levels(plan.nodes.size(), plan.edges, plan.levels)) plan.levels.clear();
  return plan;
}

// Each unknown argument becomes a warning, with no place because it belongs to no part of the
// document. With "--host" among the options, "--hos" is one edit away and gets a suggestion; if
// nothing is near, the options are not listed, as no list label is passed.
Findings lint_arguments(const std::vector<std::string>& unknown_arguments,
                        const std::vector<std::string>& known_options) {
  Findings findings;
  for (const std::string& argument : unknown_arguments)
    add_finding(findings, Severity::kWarning, "",
                "unknown argument " + in_quotes(argument) + ", skipped" +
                    suggestion(argument, known_options));
  return findings;
}

}  // namespace qv::lint
