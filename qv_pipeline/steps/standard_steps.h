/*
 * Declares the functions through which the engine drives the standard steps; the plugin's table
 * pairs each step's IRI with its call and, where there is one, its validate. A step that keeps
 * state also has a create and a destroy, handed out through an extension record. For such a step,
 * create must succeed before the first call, and destroy ends the state's life. The signatures
 * have to match the vtable's function pointers, so a change here affects the table as well.
 */
#pragma once

// Entry points of the standard steps, as the plugin's vtables hand them out.
// None of them throws: failures are statuses, diagnostics and one line on
// standard error.

#include <cstdint>

#include "qv/step_plugin.h"

namespace qv::steps {

// Upper bound of the window buffer's "size", as the catalog declares it.
inline constexpr std::int64_t kMaxWindowSize = 1000000;

// Registered without an extension, so the table does not declare that this step may end without an
// output.
std::int32_t json_scalar_to_double_call(StepContext* context, const Payload* parameters,
                                        std::uint64_t parameter_count, const Payload* inputs,
                                        std::uint64_t input_count, Payload* outputs,
                                        std::uint64_t output_count) noexcept;
std::int32_t json_scalar_to_double_validate(StepContext* context, const Payload* parameters,
                                            std::uint64_t parameter_count, const Payload* inputs,
                                            std::uint64_t input_count,
                                            DiagnosticList* diagnostics) noexcept;

// Fails when the node has no window, so create has to run first. Each accepted value changes the
// window, which makes the result depend on the order of the calls. The size is not read again
// here: a different parameter takes effect only with a newly created window.
std::int32_t fifo_window_buffer_call(StepContext* context, const Payload* parameters,
                                     std::uint64_t parameter_count, const Payload* inputs,
                                     std::uint64_t input_count, Payload* outputs,
                                     std::uint64_t output_count) noexcept;
// The window lives in the node's state, made from its "size".
std::int32_t fifo_window_buffer_create(const char* node_id, const Payload* parameters,
                                       std::uint64_t parameter_count, void** state,
                                       const char** failure) noexcept;
// Takes the pointer that create stored in its state argument, and must get it once: a second call
// would free the same window twice.
void fifo_window_buffer_destroy(void* state) noexcept;
std::int32_t fifo_window_buffer_validate(StepContext* context, const Payload* parameters,
                                         std::uint64_t parameter_count, const Payload* inputs,
                                         std::uint64_t input_count,
                                         DiagnosticList* diagnostics) noexcept;

// Has no validate function beside it, and its table entry holds null there.
std::int32_t window_statistics_call(StepContext* context, const Payload* parameters,
                                    std::uint64_t parameter_count, const Payload* inputs,
                                    std::uint64_t input_count, Payload* outputs,
                                    std::uint64_t output_count) noexcept;

std::int32_t threshold_check_call(StepContext* context, const Payload* parameters,
                                  std::uint64_t parameter_count, const Payload* inputs,
                                  std::uint64_t input_count, Payload* outputs,
                                  std::uint64_t output_count) noexcept;
std::int32_t threshold_check_validate(StepContext* context, const Payload* parameters,
                                      std::uint64_t parameter_count, const Payload* inputs,
                                      std::uint64_t input_count,
                                      DiagnosticList* diagnostics) noexcept;

// Keeps nothing between calls: the output depends on the "name" parameter and the input value
// alone.
std::int32_t number_to_row_call(StepContext* context, const Payload* parameters,
                                std::uint64_t parameter_count, const Payload* inputs,
                                std::uint64_t input_count, Payload* outputs,
                                std::uint64_t output_count) noexcept;
// Checks that "name" is a non-empty string. Whether the input is a usable number is found out in
// the call, since this function ignores its inputs.
std::int32_t number_to_row_validate(StepContext* context, const Payload* parameters,
                                    std::uint64_t parameter_count, const Payload* inputs,
                                    std::uint64_t input_count,
                                    DiagnosticList* diagnostics) noexcept;
// Accepts a JSON or a STRING payload and ignores its parameters. It returns the no-output status
// when the answer holds no rows, which is why its table entry needs an extension with
// kStepMayHaveNoOutput although it has no state to create or destroy.
std::int32_t opcua_samples_to_rows_call(StepContext* context, const Payload* parameters,
                                        std::uint64_t parameter_count, const Payload* inputs,
                                        std::uint64_t input_count, Payload* outputs,
                                        std::uint64_t output_count) noexcept;

}  // namespace qv::steps
