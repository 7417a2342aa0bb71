#pragma once

// What the executor hands every step call: the plugin interface's context,
// followed by the node being run. Plugins see only the context; the engine's
// own built-in steps, called through the same vtable as plugins, need their
// node (its id, its ports) and find it here.

#include <type_traits>

#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::plan {

struct NodeCallContext {
  StepContext step;  // first: a pointer to it is a pointer to the whole
  const PlanNode* node = nullptr;
};

static_assert(std::is_standard_layout_v<NodeCallContext>);

// The node of a context that the executor made as a NodeCallContext.
[[nodiscard]] inline const PlanNode& node_of(const StepContext* context) {
  return *reinterpret_cast<const NodeCallContext*>(context)->node;
}

}  // namespace qv::plan
