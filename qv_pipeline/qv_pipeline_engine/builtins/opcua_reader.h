#pragma once

// The built-in OPC UA reader: runs the external qv-opcua-server program for
// each execution of its node and hands the JSON object it printed to the
// "data" output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::builtins {

inline constexpr int kReaderAttempts = 5;
inline constexpr int kReaderPauseMilliseconds = 250;

// The last line (split at line feeds) that is not empty once trimmed of white
// space, trimmed; empty when there is none.
[[nodiscard]] std::string last_non_empty_line(std::string_view text);

// The argument vector that starts the reader program: the program from
// QV_OPCUA_SERVER_CMD (or "qv-opcua-server"), then the read request with the
// timeout from QV_OPCUA_READER_TIMEOUT_SECONDS (or "1.0"). Reads the
// environment on every call; an empty value counts as unset.
[[nodiscard]] std::vector<std::string> reader_arguments(const std::string& endpoint,
                                                        const std::string& nodes);

// Runs the reader node once; 0, 1 or 2 as for every built-in. Any thread;
// blocks while the program runs.
[[nodiscard]] std::int32_t run_opcua_reader(const plan::PlanNode& node, StepContext* context,
                                            Payload* outputs, std::uint64_t output_count);

}  // namespace qv::builtins
