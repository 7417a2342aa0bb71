/*
 * Lays out a table in two passes: print_table first finds the widest cell of each column, then
 * print_row pads the headers and rows to those widths.
 */
#include "tessary_tool/text_table.h"

#include <algorithm>

namespace qv::tessary_tool {
namespace {

void print_row(std::ostream& out, const TextTable& table, const std::vector<std::string>& cells,
               const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    // Cannot go below zero, as the widths cover each printed cell. A width of 5 and the cell "42"
    // give 3 spaces.
    const std::string padding(widths[c] - cells[c].size(), ' ');
    const bool last = c + 1 == cells.size();
    if (table.right_aligned[c])
      line += padding + cells[c];
    else
      line += last ? cells[c] : cells[c] + padding;
    if (!last) line += "  ";
  }
  out << line << '\n';
}

}  // namespace

void print_table(std::ostream& out, const TextTable& table) {
  std::vector<std::size_t> widths(table.headers.size());
  for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = table.headers[c].size();
  for (const auto& row : table.rows) {
    // Reads a cell for each header, so rows must have as many cells as there are headers.
    for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  print_row(out, table, table.headers, widths);
  for (const auto& row : table.rows) print_row(out, table, row, widths);
}

}  // namespace qv::tessary_tool
