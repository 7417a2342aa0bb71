// basic-signal/FifoWindowBufferStep: the last N values, once N have arrived.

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

// Status that tells the engine "no output yet": downstream nodes skip this
// iteration and the iteration still succeeds.
constexpr std::int32_t kNoOutputYet = 2;

// The plugin cannot see which node it runs for, so windows are keyed by the
// address of the node's parameter array: it lives in the plan, differs from
// node to node and stays put for the plan's life, which is as long as a
// window means anything. The store lives as long as the library is loaded.
WindowStore& windows() {
  static WindowStore store;
  return store;
}

std::expected<std::int64_t, std::string> window_size(const Payload& parameter) {
  auto size = payload_i64(parameter);
  if (!size) return std::unexpected(kName + ": parameter 'size' " + size.error());
  if (*size < 1 || *size > kMaxWindowSize)
    return std::unexpected(kName + ": parameter 'size' must be between 1 and " +
                           std::to_string(kMaxWindowSize) + ", got " + std::to_string(*size));
  return *size;
}

std::int32_t buffer(StepContext* context, const Payload* parameters, const Payload* inputs,
                    Payload* outputs) {
  auto size = window_size(parameters[Sig::P_size]);
  if (!size) return report_failure(size.error());
  auto value = payload_f64(inputs[Sig::I_value]);
  if (!value) return report_failure(kName + ": input 'value' " + value.error());

  // Per thread, so that concurrent window nodes need the store's lock only
  // for the push itself.
  thread_local std::vector<double> window;
  if (!windows().push(parameters, static_cast<std::size_t>(*size), *value, window))
    return kNoOutputYet;
  if (!write_payload(context, outputs[Sig::O_window], QV_STORAGE_VECTOR_F64, window.data(),
                     window.size() * sizeof(double)))
    return report_failure(kName + ": no memory for the window of " + std::to_string(*size) +
                          " values");
  return 0;
}

}  // namespace

std::int32_t fifo_window_buffer_call(StepContext* context, const Payload* parameters,
                                     std::uint64_t parameter_count, const Payload* inputs,
                                     std::uint64_t input_count, Payload* outputs,
                                     std::uint64_t output_count) noexcept {
  return call_guarded(kThrowLines, [&] {
    if (parameter_count < Sig::kParamCount || input_count < Sig::kInputCount ||
        output_count < Sig::kOutputCount)
      return report_failure(kName + ": called with fewer parameters or ports than its catalog");
    return buffer(context, parameters, inputs, outputs);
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
    if (auto size = window_size(parameters[Sig::P_size]); !size)
      qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR, size.error().c_str());
    return 0;
  });
}

}  // namespace qv::steps
