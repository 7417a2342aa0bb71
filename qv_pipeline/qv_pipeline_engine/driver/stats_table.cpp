/*
 * Lays out node summaries as a text table with aligned columns. Each summary becomes a row of
 * ready-made strings, the widest cell of each column is measured over the header and all rows, and
 * only then are the lines padded and joined.
 */
#include "driver/stats_table.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "document/control_bytes.h"
#include "document/json_ld.h"
#include "driver/progress.h"

namespace qv::driver {
namespace {

using document::escape_control_bytes;

constexpr std::size_t kColumns = 10;
using Row = std::array<std::string, kColumns>;

// The order here must match the cells in row_of, since header and values are paired by position
// alone.
const Row kHeader = {"node",    "step",   "runs",   "failures", "total_ms",
                     "mean_ms", "p50_ms", "p95_ms", "max_ms",   "wait_ms"};

// Nanoseconds in, rounded to three decimals: 1234567 gives "1.235".
std::string milliseconds(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e6);
  return text;
}

// The summary's node is an index into plan.nodes, so the plan must be the one the statistics were
// taken from.
Row row_of(const observe::NodeSummary& s, const plan::ExecutionPlan& plan) {
  const plan::PlanNode& node = plan.nodes[s.node];
  return {escape_control_bytes(node.id), escape_control_bytes(document::local_name(node.step_iri)),
          std::to_string(s.runs),        std::to_string(s.failures),
          milliseconds(s.total_ns),      milliseconds(s.mean_ns),
          milliseconds(s.p50_ns),        milliseconds(s.p95_ns),
          milliseconds(s.max_ns),        milliseconds(s.wait_ns)};
}

}  // namespace

std::string stats_table(const std::vector<observe::NodeSummary>& summaries,
                        const plan::ExecutionPlan& plan, std::uint64_t iterations) {
  std::vector<Row> rows = {kHeader};
  for (const observe::NodeSummary& s : summaries) rows.push_back(row_of(s, plan));
  std::array<std::size_t, kColumns> width{};
  for (const Row& row : rows)
    for (std::size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], row[c].size());

  std::string out = "Node statistics over " + std::to_string(iterations) +
                    (iterations == 1 ? " iteration" : " iterations") + ", slowest first:\n";
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < kColumns; ++c) {
      // The width is the maximum over these same rows, so the subtraction cannot wrap below zero.
      // Cells are measured after escaping, in bytes.
      const std::string padding(width[c] - row[c].size(), ' ');
      if (c > 0) line += "  ";
      // Names read from the left, numbers from the right.
      line += c < 2 ? row[c] + padding : padding + row[c];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace qv::driver
