#pragma once

// A plain text table for the terminal: columns padded to their widest cell,
// numbers aligned to the right.

#include <ostream>
#include <string>
#include <vector>

namespace qv::tessary_tool {

struct TextTable {
  std::vector<std::string> headers;
  std::vector<bool> right_aligned;  // per column
  std::vector<std::vector<std::string>> rows;
};

void print_table(std::ostream& out, const TextTable& table);

}  // namespace qv::tessary_tool
