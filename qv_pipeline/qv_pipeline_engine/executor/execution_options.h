#pragma once

#include <cstdint>

namespace qv::executor {

// The thread-related options the executor receives for every iteration.
// A count of 0 means "not given"; the thread budget substitutes its defaults.
struct ExecutionOptions {
  std::uint64_t engine_threads = 0;
  std::uint64_t max_total_threads = 0;
  std::uint64_t default_step_threads = 1;
  bool respect_step_parallelism = true;
  bool deterministic = false;
};

}  // namespace qv::executor
