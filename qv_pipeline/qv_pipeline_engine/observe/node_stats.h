#pragma once

// Per-node statistics of a run, gathered from the recorded iterations: how
// often each node ran and failed, how long its runs took and how long it
// waited, once ready, for thread units and a worker.

#include <cstdint>
#include <string>
#include <vector>

#include "executor/trace_buffer.h"
#include "plan/execution_plan.h"

namespace qv::observe {

// Runs whose durations are kept exactly; beyond this, a uniform sample of
// this many stands for them all, so memory stays bounded on long runs and p50
// and p95 become estimates.
inline constexpr std::size_t kDurationSamples = 1024;

struct NodeStats {
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
  std::int64_t total_ns = 0;
  std::int64_t max_ns = 0;
  std::int64_t wait_ns = 0;           // from ready to start, summed over the runs
  std::vector<std::int64_t> samples;  // run durations, or a sample of them
};

struct RunStats {
  std::vector<NodeStats> nodes;                        // plan order
  std::uint64_t iterations = 0;                        // recorded iterations
  std::uint64_t random_state = 0x9E3779B97F4A7C15ULL;  // picks the sampled runs, reproducibly
};

// One node's figures as reported, in nanoseconds.
struct NodeSummary {
  std::size_t node = 0;  // plan index
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
  std::int64_t total_ns = 0;
  std::int64_t mean_ns = 0;
  std::int64_t p50_ns = 0;  // nearest rank: the smallest run at or above half of them
  std::int64_t p95_ns = 0;
  std::int64_t max_ns = 0;
  std::int64_t wait_ns = 0;
};

[[nodiscard]] RunStats make_run_stats(std::size_t node_count);

// Adds the buffer's current iteration. Main thread, after the iteration.
void add_iteration(RunStats& stats, const executor::TraceBuffer& buffer);

// Every node, the slowest (largest total time) first; ties in plan order.
[[nodiscard]] std::vector<NodeSummary> summarize(const RunStats& stats);

// The nearest-rank percentile (1 to 100) of the values: the value at rank
// ceil(percent * count / 100) in ascending order; 0 for none.
[[nodiscard]] std::int64_t percentile(std::vector<std::int64_t> values, unsigned percent);

// The summaries as JSON text: {"iterations":N,"nodes":[{"id":...,...}]}, in
// the summaries' order, times in whole nanoseconds.
[[nodiscard]] std::string stats_json(const std::vector<NodeSummary>& summaries,
                                     const plan::ExecutionPlan& plan, std::uint64_t iterations);

}  // namespace qv::observe
