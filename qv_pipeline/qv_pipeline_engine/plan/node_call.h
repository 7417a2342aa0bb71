#pragma once

// What the executor hands every step call: the plugin interface's call frame
// (its context first, then what steps with an extension read), followed by
// the node being run. Plugins see only the frame; the engine's own built-in
// steps, called through the same vtable as plugins, need their node (its id,
// its ports) and find it here.

#include <type_traits>

#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::plan {

struct NodeCallContext {
  CallFrame frame;  // first, and its context first: a pointer to that is one to the whole
  const PlanNode* node = nullptr;
};

[[nodiscard]] inline CallFrame make_call_frame(StepContext context, void* state) {
  return CallFrame{context, sizeof(CallFrame), kStepExtensionVersion, state, nullptr};
}

static_assert(std::is_standard_layout_v<NodeCallContext>);

// The node of a context that the executor made as a NodeCallContext.
[[nodiscard]] inline const PlanNode& node_of(const StepContext* context) {
  return *reinterpret_cast<const NodeCallContext*>(context)->node;
}

}  // namespace qv::plan
