#pragma once

// The seam under the test hooks that make chosen calls fail as if the system
// had refused them: the store's file operations (file_faults.h) and the
// executor's thread starts and allocations. Each hook keeps its own plan type
// and says what a planned call does; the seam holds the plan and counts the
// calls of each site. For tests only: nothing in the product sets a plan.
// Any thread; the plan and the counts sit under one lock, since calls come
// from several threads at once.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

namespace qv::platform {

template <typename Plan, std::size_t kSites>
class FaultSeam {
 public:
  // Sets or clears the plan and restarts the counts.
  void set_plan(std::optional<Plan> plan) {
    std::lock_guard guard(lock_);
    plan_ = std::move(plan);
    counts_.fill(0);
  }

  // Calls counted at the site since the plan was last set.
  [[nodiscard]] int count(std::size_t site) {
    std::lock_guard guard(lock_);
    return counts_[site];
  }

  // A planned call: the plan and the call's number at its site (1 = first).
  struct Call {
    Plan plan;
    int number = 0;
  };

  // Counts one call at the site; the plan with its number, or nothing while
  // no plan is set (the call is still counted).
  [[nodiscard]] std::optional<Call> count_call(std::size_t site) {
    std::lock_guard guard(lock_);
    const int number = ++counts_[site];
    if (!plan_) return std::nullopt;
    return Call{*plan_, number};
  }

 private:
  std::mutex lock_;
  std::optional<Plan> plan_;
  std::array<int, kSites> counts_{};
};

}  // namespace qv::platform
