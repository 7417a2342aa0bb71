#pragma once

// The state plugin steps keep per node through their extension record: made
// on the scheduling thread before a node's first call, handed to every call
// of that node, and freed once, when the run's storage goes.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::executor {

class NodeStates {
 public:
  NodeStates() = default;
  NodeStates(const NodeStates&) = delete;
  NodeStates& operator=(const NodeStates&) = delete;
  ~NodeStates() { clear(); }

  // Makes the states the plan's nodes do not have yet. A node whose step is
  // no longer the one its state was made for (another plan) has the old one
  // freed first. A failed creation is tried again at the next call. Returns
  // the first failure's message. Scheduling thread, while no step runs.
  [[nodiscard]] std::optional<std::string> prepare(const plan::ExecutionPlan& plan);

  // One entry per plan node, null for nodes without state; valid after prepare.
  [[nodiscard]] void* const* states() const { return states_.data(); }

  // Frees every state. Scheduling thread, while no step runs.
  void clear() noexcept;

 private:
  std::vector<const StepExtension*> owners_;  // the extension that made each state
  std::vector<bool> made_;
  std::vector<void*> states_;
};

}  // namespace qv::executor
