#pragma once

// Lookups and helpers that both built-in steps share: finding parameters and
// ports by name, reading payloads as text, writing outputs and diagnostics
// through the executor's allocator, and the one-line failure report.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/step_catalog.h"
#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::builtins {

// Index of the first descriptor parameter whose key equals the text exactly;
// -1 when there is none.
[[nodiscard]] std::int32_t find_parameter_index(const plan::PlanNode& node, std::string_view key);

// Index of the first port whose key equals the name or whose key's local name
// does; each port is tested both ways before the next. -1 when there is none.
[[nodiscard]] std::int32_t find_port_by_name(const std::vector<catalog::PortDescriptor>& ports,
                                             std::string_view name);

// True when the index addresses one of `count` entries.
[[nodiscard]] bool index_below(std::int32_t index, std::size_t count);

// The payload's bytes as text; empty for an absent payload, null data or size 0.
[[nodiscard]] std::string payload_text(const Payload* payload);

// Fills the slot with a copy of the bytes obtained from the context's
// allocator. Returns 0, or 1 when the slot, allocator or memory is missing;
// size 0 never calls the allocator.
[[nodiscard]] std::int32_t write_output_payload(StepContext* context, Payload* slot,
                                                std::int32_t storage_kind, const void* bytes,
                                                std::uint64_t size);

// Appends an error diagnostic with a copy of the message; nothing happens when
// the list or its allocator is absent, or when no memory can be had.
void append_error_diagnostic(DiagnosticList* diagnostics, const std::string& message);

// Writes "qv_pipeline_engine built-in step failure [id]: message" as one line
// to standard error and returns the code unchanged; "<4>" before it while
// standard error is the journal. Any thread.
// Whether failure lines carry the journal's priority prefix. Main thread,
// before the first iteration.
void prefix_failures_for_journal(bool on);

std::int32_t report_builtin_failure(const plan::PlanNode& node, std::int32_t code,
                                    const std::string& message);

}  // namespace qv::builtins
