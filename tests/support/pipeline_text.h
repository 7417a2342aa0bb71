#pragma once

// Pipeline documents written as JSON text, piece by piece, for tests that run
// the engine or read documents: quoted strings, node and connection items and
// the document around them.

#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// The text as a JSON string literal: quotes, backslashes and control
// characters escaped, everything else (UTF-8 included) kept as it is, as the
// engine itself writes JSON strings.
std::string json_string(const std::string& text);

// "[a, b, ...]" of items that are JSON texts already.
std::string json_array(const std::vector<std::string>& items);

// A node's parameter bindings in the order written: name -> JSON value text.
using ParameterBindings = std::vector<std::pair<std::string, std::string>>;

// A node item running the step (a compact or full IRI) with the bindings.
std::string node_item(const std::string& id, const std::string& step,
                      const ParameterBindings& parameters = {});

// A connection item from a node's output port to another node's input port;
// a non-empty label names the input on a port that takes several.
std::string connection_item(const std::string& source, const std::string& source_port,
                            const std::string& target, const std::string& target_port,
                            const std::string& label = "");

// The pipeline member naming one steps catalog, relative to the document.
std::string steps_header(const std::string& path);

// A document declaring the "qv" prefix whose "@graph" holds one pipeline with
// the node and connection arrays (JSON texts, as json_array writes them).
// `members` are further members of the pipeline ("\"key\": value" texts),
// written before its nodes.
std::string pipeline_document(const std::string& nodes, const std::string& connections = "[]",
                              const std::vector<std::string>& members = {});

}  // namespace qv::test
