#pragma once

// The plan as a Graphviz DOT graph, for `dot -Tsvg`: every node a record with
// its input ports above, its id and step in the middle and its output ports
// below; edges from output port to input port, labelled with the port keys
// and the datatype that flows; nodes of one level side by side.

#include <string>

#include "plan/execution_plan.h"

namespace qv::observe {

// The whole DOT text. Built-in steps are marked "(built-in)" and filled;
// multi-input ports are marked "[multi]". Depends only on the plan.
[[nodiscard]] std::string plan_to_dot(const plan::ExecutionPlan& plan);

}  // namespace qv::observe
