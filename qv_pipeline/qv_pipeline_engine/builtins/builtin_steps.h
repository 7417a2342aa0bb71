#pragma once

// The two steps built into the engine, as the executor meets them: the
// validation that stands in for a plugin's `validate` entry and the runner
// that stands in for its `call` entry.

#include <cstdint>
#include <string_view>

#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::builtins {

// Appends a severity-2 diagnostic for every problem of a built-in node and
// returns 0; returns 2 without a diagnostic for a node that is not built in.
// Called on the scheduling thread before an iteration.
[[nodiscard]] std::int32_t validate_builtin(const plan::PlanNode& node,
                                            DiagnosticList* diagnostics);

// Runs a built-in node once: the OPC UA reader for the reader's IRI, the
// tessary sink otherwise. Returns 0 on success, 1 when the outside component
// failed, 2 when the node is misconfigured (after printing one line on
// standard error). Called on a worker thread; several at once.
[[nodiscard]] std::int32_t run_builtin(const plan::PlanNode& node, StepContext* context,
                                       const Payload* inputs, std::uint64_t input_count,
                                       Payload* outputs, std::uint64_t output_count);

// The built-in step's entry points in the plugin interface's shape (the
// engine is their plugin), so the executor calls every node the same way;
// null for an IRI that names no built-in step. Their calls need a context
// made as a plan::NodeCallContext, which names the node.
[[nodiscard]] const StepVTable* builtin_vtable(std::string_view step_iri);

}  // namespace qv::builtins
