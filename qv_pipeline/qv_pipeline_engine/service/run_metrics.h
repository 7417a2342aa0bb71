#pragma once

// The figures the engine reports about its run, kept by the main thread after
// every iteration, and their rendering as Prometheus metrics (prefix "qv_",
// base units, counters ending in "_total", one label per plan node at most).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "executor/trace_buffer.h"

namespace qv::service {

// Upper bounds of the iteration duration histogram, in seconds; +Inf follows.
inline constexpr std::array<double, 14> kIterationBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

struct NodeFigures {
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
  std::int64_t run_ns = 0;
};

struct RunFigures {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::array<std::uint64_t, kIterationBuckets.size() + 1> buckets{};  // per bucket, +Inf last
  double duration_sum = 0;
  double last_success_unix = 0;  // 0 before the first success
  std::uint32_t failed_in_a_row = 0;
  std::vector<NodeFigures> nodes;  // plan order
};

[[nodiscard]] RunFigures make_run_figures(std::size_t node_count);

// Adds an iteration that ran to its end: its result, its duration, and, from
// the trace buffer the iteration recorded into (when given), every node it
// ran. Main thread.
void add_iteration(RunFigures& figures, const executor::TraceBuffer* buffer, bool ok,
                   double seconds, double now_unix);

// The whole text: build information, the run's figures, the built-in steps'
// counters and the process's own figures. `node_ids` in plan order. Any
// thread, on figures it alone uses.
[[nodiscard]] std::string run_metrics_text(const RunFigures& figures,
                                           const std::vector<std::string>& node_ids);

}  // namespace qv::service
