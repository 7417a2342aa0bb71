#pragma once

// The parsed pipeline document.

#include <map>
#include <string>
#include <vector>

namespace qv::document {

struct PipelineNode {
  std::string id;        // "@id" as written
  std::string step_iri;  // expanded "qv:nodeDefinition"; empty when unreadable
  std::map<std::string, std::string> parameters;          // name -> JSON text ("qv:hasNode" form)
  std::map<std::string, std::string> parameter_bindings;  // expanded IRI -> JSON text
};

struct PipelineConnection {
  std::string source_node;  // node id, not expanded
  std::string source_port;  // expanded; empty when absent
  std::string target_node;
  std::string target_port;
  std::string target_label;
};

struct PipelineSpec {
  std::vector<PipelineNode> nodes;              // document order, duplicates kept
  std::vector<PipelineConnection> connections;  // document order
  std::vector<std::string> steps_paths;
  std::vector<std::string> plugin_paths;
};

}  // namespace qv::document
