// basic-signal/FifoWindowBufferStep: the last N values, once N have arrived.

#include <new>
#include <vector>

#include "fifo_window.h"
#include "payload_io.h"
#include "qv_standard_steps_sig.h"
#include "standard_steps.h"

namespace qv::steps {
namespace {

using Sig = qv_sig::FifoWindowBufferStep;

const std::string kName = "FifoWindowBufferStep";
constexpr ThrowLines kThrowLines = {"FifoWindowBufferStep: out of memory",
                                    "FifoWindowBufferStep: unexpected exception"};

// Create and validate both go through this check, so they accept the same sizes. The lower bound
// also protects the cast to std::size_t in create, where a negative number would become a huge
// capacity.
std::expected<std::int64_t, std::string> window_size(const Payload& parameter) {
  auto size = payload_i64(parameter);
  if (!size) return std::unexpected(kName + ": parameter 'size' " + size.error());
  if (*size < 1 || *size > kMaxWindowSize)
    return std::unexpected(kName + ": parameter 'size' must be between 1 and " +
                           std::to_string(kMaxWindowSize) + ", got " + std::to_string(*size));
  return *size;
}

std::int32_t buffer(StepContext* context, const Payload* inputs, Payload* outputs) {
  auto* window = static_cast<FifoWindow*>(qv_call_frame(context)->state);
  if (window == nullptr) return report_failure(kName + ": called without its window");
  auto value = payload_f64(inputs[Sig::I_value]);
  if (!value) return report_failure(kName + ": input 'value' " + value.error());

  // The value goes in before the fullness test, so the value that completes the window already
  // yields an output. With size 3, calls one and two return kStatusNoOutputYet, and the third and
  // each later call give three values. A failed allocation below leaves the value in the window.
  push_value(*window, *value);
  if (!window_full(*window)) return kStatusNoOutputYet;
  // The payload size is in bytes: a full window of 3 values needs 24.
  const std::uint64_t bytes = window->values.size() * sizeof(double);
  void* out = allocate(context, bytes);
  if (out == nullptr)
    return report_failure(kName + ": no memory for the window of " +
                          std::to_string(window->capacity) + " values");
  copy_oldest_first(*window, static_cast<double*>(out));
  outputs[Sig::O_window] = Payload{QV_STORAGE_VECTOR_F64, 0, out, bytes};
  return 0;
}

}  // namespace

std::int32_t fifo_window_buffer_create(const char*, const Payload* parameters,
                                       std::uint64_t parameter_count, void** state,
                                       const char** failure) noexcept {
  // Validation reports a bad size with its reason before any node runs; this
  // only has to refuse one.
  if (parameter_count < Sig::kParamCount) {
    *failure = "FifoWindowBufferStep: fewer parameters than its catalog";
    return 1;
  }
  // The count is checked first because this reads the parameter array at P_size.
  auto size = window_size(parameters[Sig::P_size]);
  if (!size) {
    *failure = "FifoWindowBufferStep: unusable parameter 'size'";
    return 1;
  }
  // Both the reserve in make_window and the new can throw, and an exception leaving a noexcept
  // function would end the program. Since the whole capacity is reserved here, later pushes need
  // no further memory: size 1000000 takes 8000000 bytes at once.
  try {
    *state = new FifoWindow(make_window(static_cast<std::size_t>(*size)));
    return 0;
  } catch (...) {
    *failure = "FifoWindowBufferStep: no memory for the window";
    return 1;
  }
}

// The cast must name the type that create allocated, as a void pointer cannot be deleted. A null
// state is harmless, because deleting null does nothing.
void fifo_window_buffer_destroy(void* state) noexcept { delete static_cast<FifoWindow*>(state); }

std::int32_t fifo_window_buffer_call(StepContext* context, const Payload* parameters,
                                     std::uint64_t parameter_count, const Payload* inputs,
                                     std::uint64_t input_count, Payload* outputs,
                                     std::uint64_t output_count) noexcept {
  (void)parameters;  // the window was made for them
  return call_guarded(kThrowLines, [&] {
    // These counts guard the indexing of inputs and outputs in buffer.
    if (parameter_count < Sig::kParamCount || input_count < Sig::kInputCount ||
        output_count < Sig::kOutputCount)
      return report_failure(kName + ": called with fewer parameters or ports than its catalog");
    return buffer(context, inputs, outputs);
  });
}

std::int32_t fifo_window_buffer_validate(StepContext*, const Payload* parameters,
                                         std::uint64_t parameter_count, const Payload*,
                                         std::uint64_t, DiagnosticList* diagnostics) noexcept {
  return validate_guarded([&] {
    if (parameter_count < Sig::kParamCount) {
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR,
                           "FifoWindowBufferStep: fewer parameters than its catalog");
      return 0;
    }
    // A bad size still ends in status 0: the diagnostic carries the error, while status 1 is what
    // validate_guarded returns when the body throws.
    if (auto size = window_size(parameters[Sig::P_size]); !size)
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR, size.error().c_str());
    return 0;
  });
}

}  // namespace qv::steps
