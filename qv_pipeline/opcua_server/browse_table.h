#pragma once

// The browse answer as a table for people; --json prints the answer itself.

#include <string>

#include <nlohmann/json.hpp>

namespace qv::opcua {

// One line per node under a header line, names indented by depth, and a last
// line saying when --max-nodes cut the tree.
std::string browse_table(const nlohmann::ordered_json& answer, int max_nodes);

}  // namespace qv::opcua
