#pragma once

// Reading and writing payloads at the plugin boundary, and the steps' own
// failure lines on standard error.

#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <string_view>

#include "qv/step_plugin.h"

namespace qv::steps {

// A readable name of a storage kind for messages: "F64 (kind 4)".
[[nodiscard]] std::string kind_name(std::int32_t kind);

// The bytes of a STRING or JSON payload (empty when it has none).
[[nodiscard]] std::string_view payload_text(const Payload& payload);

// The value of an F64 (or I64) payload; the error names what arrived instead.
[[nodiscard]] std::expected<double, std::string> payload_f64(const Payload& payload);
[[nodiscard]] std::expected<std::int64_t, std::string> payload_i64(const Payload& payload);

// Fills `slot` with a copy of the bytes from the context's allocator; false
// when no memory could be had.
bool write_payload(StepContext* context, Payload& slot, std::int32_t kind, const void* bytes,
                   std::uint64_t size);
bool write_f64(StepContext* context, Payload& slot, double value);
bool write_bool(StepContext* context, Payload& slot, bool value);
bool write_json(StepContext* context, Payload& slot, std::string_view text);

// Memory for an output the step fills itself; null when none could be had.
[[nodiscard]] void* allocate(StepContext* context, std::uint64_t size);

// Prints the line to standard error in one write, so lines of steps running
// on several workers do not interleave, and returns 1, the failure status.
std::int32_t report_failure(const std::string& line);
std::int32_t report_failure(const char* line) noexcept;

// The lines a step prints when its call throws, written in full beforehand:
// building a text in the handler could throw again, on the very lack of
// memory it reports.
struct ThrowLines {
  const char* out_of_memory;  // "<Step>: out of memory"
  const char* unexpected;     // "<Step>: unexpected exception"
};

// Runs a step call's body; whatever it throws becomes the step's failure.
template <typename Body>
std::int32_t call_guarded(const ThrowLines& lines, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return report_failure(lines.out_of_memory);
  } catch (...) {
    return report_failure(lines.unexpected);
  }
}

// Runs a step's validate body; whatever it throws becomes status 1, which
// the engine reports as a validation that could not run.
template <typename Body>
std::int32_t validate_guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return 1;
  }
}

}  // namespace qv::steps
