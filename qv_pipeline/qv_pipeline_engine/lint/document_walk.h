#pragma once

// The pipeline document as the lint reads it: the same members the reader
// takes, but every element is kept with its position, and every problem is
// noted instead of ending the reading.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "document/pipeline_spec.h"
#include "lint/findings.h"

namespace qv::lint {

struct WalkedNode {
  std::size_t position = 0;  // 1-based, in document order
  std::string place;         // "node 'x'", or "node 3" without a usable id
  bool has_step = false;     // has an id and a step IRI, so the catalog can be asked
  document::PipelineNode node;
};

struct WalkedConnection {
  std::size_t position = 0;
  std::string place;  // "connection 2 (a -> b)"
  document::PipelineConnection connection;
};

struct WalkedDocument {
  std::vector<WalkedNode> nodes;
  std::vector<WalkedConnection> connections;
};

// Reads the file; what could not be read is in `findings`, and whatever
// could is in the result (nothing when the file is no JSON at all).
[[nodiscard]] std::optional<WalkedDocument> walk_pipeline_document(const std::string& path,
                                                                   Findings& findings);

}  // namespace qv::lint
