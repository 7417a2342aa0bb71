#pragma once

// The built-in tessary sink: hands the text on its "data" input to the
// qv_tessary_native store library and sends the library's status text to
// "status_port".

#include <cstdint>

#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::builtins {

// Runs the sink node once; 0, 1 or 2 as for every built-in. Any thread,
// several at once: the library call takes no lock of ours.
[[nodiscard]] std::int32_t run_tessary_sink(const plan::PlanNode& node, StepContext* context,
                                            const Payload* inputs, std::uint64_t input_count,
                                            Payload* outputs, std::uint64_t output_count);

}  // namespace qv::builtins
