/*
 * Builds pipeline documents by plain string concatenation, with no check that the result parses.
 * Ids, step names, ports, labels and paths come in as raw text and are quoted through json_string,
 * while parameter values, array items, extra members and both arrays of pipeline_document are
 * spliced in untouched and must already be valid JSON. The pieces nest: results of node_item and
 * connection_item go through json_array into pipeline_document.
 */
#include "support/pipeline_text.h"

#include "executor/payload_json.h"

namespace qv::test {

std::string json_string(const std::string& text) {
  return "\"" + executor::escape_json_string(text) + "\"";
}

std::string json_array(const std::vector<std::string>& items) {
  std::string text = "[";
  // The separator goes before each item except the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text + "]";
}

std::string node_item(const std::string& id, const std::string& step,
                      const ParameterBindings& parameters) {
  std::vector<std::string> bindings;
  // Names are quoted here but values are not: the value text 5 becomes a number, and a string
  // value has to go through json_string first.
  for (const auto& [name, value] : parameters)
    bindings.push_back(R"({"qv:parameterName": )" + json_string(name) +
                       R"(, "qv:parameterValue": )" + value + "}");
  return R"({"@id": )" + json_string(id) + R"(, "qv:nodeDefinition": {"@id": )" +
         json_string(step) + R"(}, "qv:hasParameter": )" + json_array(bindings) + "}";
}

std::string connection_item(const std::string& source, const std::string& source_port,
                            const std::string& target, const std::string& target_port,
                            const std::string& label) {
  std::string item = R"({"qv:sourceNode": )" + json_string(source) + R"(, "qv:sourcePortKey": )" +
                     json_string(source_port) + R"(, "qv:targetNode": )" + json_string(target) +
                     R"(, "qv:targetPortKey": )" + json_string(target_port);
  // An empty label leaves the key out altogether instead of writing an empty string.
  if (!label.empty()) item += R"(, "qv:targetLabel": )" + json_string(label);
  return item + "}";
}

std::string steps_header(const std::string& path) {
  return R"("qv:hasStepsHeader": {"qv:stepsPath": )" + json_string(path) + "}";
}

std::string pipeline_document(const std::string& nodes, const std::string& connections,
                              const std::vector<std::string>& members) {
  std::string pipeline = R"({"@type": "qv:ProcessingPipeline", )";
  // Each member can end in a comma because "qv:hasNode" always follows. An empty string among the
  // members would leave a stray comma.
  for (const std::string& member : members) pipeline += member + ", ";
  pipeline += R"("qv:hasNode": )" + nodes + R"(, "qv:hasConnection": )" + connections + "}";
  return R"({"@context": {"qv": "https://w3id.org/qv/qv#"}, "@graph": [)" + pipeline + "]}";
}

}  // namespace qv::test
