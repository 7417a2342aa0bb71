#pragma once

// The per-node statistics table "--stats" prints at the end of a run.

#include <cstdint>
#include <string>
#include <vector>

#include "observe/node_stats.h"
#include "plan/execution_plan.h"

namespace qv::driver {

// A title line, a header and one row per summary in the given order: node id,
// step (the IRI's local name), runs, failures, then total, mean, p50, p95,
// max and waiting time in milliseconds with three decimals. Ids are shown
// with their control bytes escaped.
[[nodiscard]] std::string stats_table(const std::vector<observe::NodeSummary>& summaries,
                                      const plan::ExecutionPlan& plan, std::uint64_t iterations);

}  // namespace qv::driver
