#include "browse_table.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace qv::opcua {
namespace {

std::string text_of(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "-";
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return value.dump();
}

}  // namespace

std::string browse_table(const nlohmann::ordered_json& answer, int max_nodes) {
  constexpr std::size_t kColumns = 7;
  using Row = std::array<std::string, kColumns>;
  std::vector<Row> rows{{"NODEID", "NSU NODEID", "CLASS", "DATATYPE", "RANK", "READ", "NAME"}};
  auto add = [&](const nlohmann::ordered_json& node, int depth) {
    std::string name = std::string(2 * static_cast<std::size_t>(depth), ' ') +
                       text_of(node.value("displayName", nlohmann::ordered_json()));
    std::string browse_name = text_of(node.value("browseName", nlohmann::ordered_json()));
    if (browse_name != "-") name += " (" + browse_name + ")";
    rows.push_back({text_of(node.value("nodeId", nlohmann::ordered_json())),
                    text_of(node.value("nsuNodeId", nlohmann::ordered_json())),
                    text_of(node.value("nodeClass", nlohmann::ordered_json())),
                    text_of(node.value("dataType", nlohmann::ordered_json())),
                    text_of(node.value("valueRank", nlohmann::ordered_json())),
                    text_of(node.value("readable", nlohmann::ordered_json())), name});
  };
  if (auto start = answer.find("start"); start != answer.end() && start->is_object()) {
    add(*start, 0);
  }
  // The answer lists nodes breadth first with their parents; the table shows
  // each node under its parent.
  const auto& nodes = answer.value("nodes", nlohmann::ordered_json::array());
  std::multimap<std::string, const nlohmann::ordered_json*> children;
  for (const auto& node : nodes) {
    children.emplace(text_of(node.value("parent", nlohmann::ordered_json())), &node);
  }
  auto walk = [&](auto&& self, const std::string& parent, int depth) -> void {
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      add(*it->second, depth);
      self(self, text_of(it->second->value("nodeId", nlohmann::ordered_json())), depth + 1);
    }
  };
  if (auto start = answer.find("start"); start != answer.end() && start->is_object()) {
    walk(walk, text_of(start->value("nodeId", nlohmann::ordered_json())), 1);
  }
  std::array<std::size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string table;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < kColumns; ++c) {
      line += row[c];
      if (c + 1 < kColumns) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    table += line + "\n";
  }
  if (answer.value("truncated", false)) {
    table += "(cut at --max-nodes " + std::to_string(max_nodes) + ": the tree has more nodes)\n";
  }
  return table;
}

}  // namespace qv::opcua
