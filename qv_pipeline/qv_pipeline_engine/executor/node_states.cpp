#include "executor/node_states.h"

#include "document/control_bytes.h"

namespace qv::executor {
namespace {

void destroy(const StepExtension* owner, void* state) noexcept {
  if (owner == nullptr || owner->destroy_state == nullptr) return;
  try {
    owner->destroy_state(state);
  } catch (...) {
    // A plugin that throws here has nothing left to tell: the state is gone.
  }
}

// Runs the step's create_state for the node; the message when it fails.
std::optional<std::string> create(const plan::PlanNode& node, void*& state) {
  const char* failure = nullptr;
  std::int32_t status = -1;
  try {
    status = node.extension->create_state(node.id.c_str(), node.values.data(), node.values.size(),
                                          &state, &failure);
  } catch (...) {
    status = -1;
  }
  if (status == 0) return std::nullopt;
  state = nullptr;
  std::string message = "Execution failed for node " + node.id;
  if (failure != nullptr) message += ": " + document::escape_control_bytes(failure);
  return message;
}

}  // namespace

std::optional<std::string> NodeStates::prepare(const plan::ExecutionPlan& plan) {
  const std::size_t count = plan.nodes.size();
  if (states_.size() != count) {
    clear();
    owners_.assign(count, nullptr);
    made_.assign(count, false);
    states_.assign(count, nullptr);
  }
  std::optional<std::string> first_failure;
  for (std::size_t n = 0; n < count; ++n) {
    const plan::PlanNode& node = plan.nodes[n];
    // Most nodes have no state and had none: nothing to look at every iteration.
    if (!made_[n] && node.extension == nullptr) continue;
    if (made_[n] && owners_[n] == node.extension) continue;
    if (made_[n]) destroy(owners_[n], states_[n]);
    made_[n] = false;
    owners_[n] = nullptr;
    states_[n] = nullptr;
    if (node.extension == nullptr || node.extension->create_state == nullptr) continue;
    if (std::optional<std::string> failure = create(node, states_[n])) {
      if (!first_failure) first_failure = std::move(failure);
      continue;
    }
    made_[n] = true;
    owners_[n] = node.extension;
  }
  return first_failure;
}

void NodeStates::clear() noexcept {
  for (std::size_t n = 0; n < states_.size(); ++n) {
    if (made_[n]) destroy(owners_[n], states_[n]);
  }
  owners_.clear();
  made_.clear();
  states_.clear();
}

}  // namespace qv::executor
