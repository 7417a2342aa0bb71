/*
 * Folds recorded iterations into running totals per node and turns those totals into a report.
 * make_run_stats sizes the totals, add_iteration then runs once per iteration, and summarize
 * followed by stats_json reads the result without changing it. Nodes are matched by index
 * throughout, so the buffer, the totals and the plan must list them in the same order.
 */
#include "observe/node_stats.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qv::observe {
namespace {

// splitmix64: small, fast and good enough to pick which runs a sample keeps.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Reservoir sampling: after the first kDurationSamples runs, the n-th run
// replaces a kept one with probability kDurationSamples / n, which leaves a
// uniform sample of all runs.
void add_sample(NodeStats& node, std::int64_t duration, std::uint64_t& random_state) {
  if (node.samples.size() < kDurationSamples) {
    node.samples.push_back(duration);
    return;
  }
  // The modulus needs node.runs to count this run already: at run 2048 the slot falls in 0 to
  // 2047, and the 1024 slots below kDurationSamples give a chance of one half.
  const std::uint64_t slot = next_random(random_state) % node.runs;
  if (slot < kDurationSamples) node.samples[slot] = duration;
}

}  // namespace

RunStats make_run_stats(std::size_t node_count) {
  RunStats stats;
  stats.nodes.resize(node_count);
  return stats;
}

void add_iteration(RunStats& stats, const executor::TraceBuffer& buffer) {
  ++stats.iterations;
  // When buffer and statistics differ in size, only the nodes both have are counted.
  const std::size_t count = std::min(buffer.node_count, stats.nodes.size());
  for (std::size_t n = 0; n < count; ++n) {
    if (!executor::ran_in_current_iteration(buffer, n)) continue;
    const executor::NodeRunRecord& run = buffer.nodes[n];
    NodeStats& node = stats.nodes[n];
    const std::int64_t duration = std::max<std::int64_t>(0, run.end - run.begin);
    // Counted before add_sample, which divides by it. Failed runs count too, and their durations
    // enter the totals and the sample.
    ++node.runs;
    if (run.outcome == executor::RunOutcome::kFailed ||
        run.outcome == executor::RunOutcome::kNoInputMemory)
      ++node.failures;
    node.total_ns += duration;
    node.max_ns = std::max(node.max_ns, duration);
    node.wait_ns += std::max<std::int64_t>(0, run.begin - executor::ready_time(buffer, n));
    add_sample(node, duration, stats.random_state);
  }
}

std::int64_t percentile(std::vector<std::int64_t> values, unsigned percent) {
  if (values.empty()) return 0;
  const std::size_t count = values.size();
  // Adding 99 rounds the division up: for 50 percent of 5 values, (250 + 99) / 100 gives rank 3,
  // the middle one. The clamp keeps percent 0 and anything above 100 within the values.
  std::size_t rank = (static_cast<std::size_t>(percent) * count + 99) / 100;
  rank = std::clamp<std::size_t>(rank, 1, count);
  // Only the value at the rank has to reach its sorted place, so a full sort is not needed; the
  // reordering touches the by-value copy, not the caller's samples.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank - 1),
                   values.end());
  return values[rank - 1];
}

std::vector<NodeSummary> summarize(const RunStats& stats) {
  std::vector<NodeSummary> summaries;
  summaries.reserve(stats.nodes.size());
  for (std::size_t n = 0; n < stats.nodes.size(); ++n) {
    const NodeStats& node = stats.nodes[n];
    NodeSummary summary;
    summary.node = n;
    summary.runs = node.runs;
    summary.failures = node.failures;
    summary.total_ns = node.total_ns;
    summary.mean_ns = node.runs == 0 ? 0 : node.total_ns / static_cast<std::int64_t>(node.runs);
    summary.p50_ns = percentile(node.samples, 50);
    summary.p95_ns = percentile(node.samples, 95);
    summary.max_ns = node.max_ns;
    summary.wait_ns = node.wait_ns;
    summaries.push_back(summary);
  }
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [](const NodeSummary& a, const NodeSummary& b) { return a.total_ns > b.total_ns; });
  return summaries;
}

std::string stats_json(const std::vector<NodeSummary>& summaries, const plan::ExecutionPlan& plan,
                       std::uint64_t iterations) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const NodeSummary& s : summaries) {
    // s.node still holds the plan index after the sort by time, so the plan must be the one the
    // statistics were gathered for.
    const plan::PlanNode& node = plan.nodes[s.node];
    nodes.push_back({{"id", node.id},
                     {"step", node.step_iri},
                     {"runs", s.runs},
                     {"failures", s.failures},
                     {"total_ns", s.total_ns},
                     {"mean_ns", s.mean_ns},
                     {"p50_ns", s.p50_ns},
                     {"p95_ns", s.p95_ns},
                     {"max_ns", s.max_ns},
                     {"wait_ns", s.wait_ns}});
  }
  const nlohmann::json document = {{"iterations", iterations}, {"nodes", std::move(nodes)}};
  // Ids come from parsed JSON and are valid UTF-8; replace keeps dump from
  // throwing should one not be.
  return document.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qv::observe
