// Three steps: Constant emits its "value" parameter, Scale multiplies its
// input by "factor", MovingAverage gives the mean of the last "size" inputs
// once it has them. All read the index constants and signature hashes that
// qv_siggen wrote from my_steps.jsonld into my_steps_sig.h.

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "my_steps_sig.h"
#include "qv/step_plugin.h"

namespace {

bool read_f64(const qv::Payload& payload, double& value) {
  if (payload.storage_kind != QV_STORAGE_F64 || payload.data == nullptr ||
      payload.size != sizeof value)
    return false;
  std::memcpy(&value, payload.data, sizeof value);
  return true;
}

// Output bytes come from the engine's allocator: they stay valid for every
// consumer until the next iteration starts.
bool write_f64(qv::StepContext* context, qv::Payload& out, double value) {
  void* block = context->allocator->alloc(sizeof value, context->allocator->user);
  if (block == nullptr) return false;
  std::memcpy(block, &value, sizeof value);
  out = qv::Payload{QV_STORAGE_F64, 0, block, sizeof value};
  return true;
}

// Entry points keep no state of their own, so concurrent calls are safe.
std::int32_t constant(qv::StepContext* context, const qv::Payload* parameters,
                      std::uint64_t parameter_count, const qv::Payload*, std::uint64_t,
                      qv::Payload* outputs, std::uint64_t output_count) {
  using Sig = qv_sig::Constant;
  double value = 0;
  if (parameter_count != Sig::kParamCount || output_count != Sig::kOutputCount) return 1;
  if (!read_f64(parameters[Sig::P_value], value)) return 1;
  return write_f64(context, outputs[Sig::O_out], value) ? 0 : 1;
}

std::int32_t scale(qv::StepContext* context, const qv::Payload* parameters,
                   std::uint64_t parameter_count, const qv::Payload* inputs,
                   std::uint64_t input_count, qv::Payload* outputs, std::uint64_t output_count) {
  using Sig = qv_sig::Scale;
  double factor = 0;
  double value = 0;
  if (parameter_count != Sig::kParamCount || input_count != Sig::kInputCount ||
      output_count != Sig::kOutputCount)
    return 1;
  if (!read_f64(parameters[Sig::P_factor], factor) || !read_f64(inputs[Sig::I_in], value)) return 1;
  return write_f64(context, outputs[Sig::O_out], factor * value) ? 0 : 1;
}

// Runs before every iteration: a factor that is not a finite number is an error.
std::int32_t validate_scale(qv::StepContext*, const qv::Payload* parameters,
                            std::uint64_t parameter_count, const qv::Payload*, std::uint64_t,
                            qv::DiagnosticList* diagnostics) {
  using Sig = qv_sig::Scale;
  double factor = 0;
  if (parameter_count != Sig::kParamCount || !read_f64(parameters[Sig::P_factor], factor) ||
      !std::isfinite(factor))
    qv_append_diagnostic(diagnostics, qv::kDiagnosticError, "factor must be a finite number");
  return 0;
}

// MovingAverage keeps its window as the node's own state: the engine makes it
// through create_state before the node first runs, hands it to every call of
// that node (one call at a time) and frees it with destroy_state when the run
// ends. Two nodes of the step have two windows.
struct Window {
  std::vector<double> values;  // a ring of `size` values once full
  std::size_t next = 0;        // where the next value goes
  std::size_t size = 0;
  double sum = 0;
};

std::int32_t create_window(const char*, const qv::Payload* parameters, std::uint64_t count,
                           void** state, const char** failure) {
  using Sig = qv_sig::MovingAverage;
  std::int64_t size = 0;
  if (count != Sig::kParamCount || parameters[Sig::P_size].size != sizeof size) {
    *failure = "MovingAverage: no usable size";
    return 1;
  }
  std::memcpy(&size, parameters[Sig::P_size].data, sizeof size);  // the catalog keeps it >= 1
  auto* window = new (std::nothrow) Window;
  if (window == nullptr) return 1;
  window->size = static_cast<std::size_t>(size);
  *state = window;
  return 0;
}

void destroy_window(void* state) { delete static_cast<Window*>(state); }

std::int32_t moving_average(qv::StepContext* context, const qv::Payload*, std::uint64_t,
                            const qv::Payload* inputs, std::uint64_t input_count,
                            qv::Payload* outputs, std::uint64_t output_count) {
  using Sig = qv_sig::MovingAverage;
  Window& window = *qv::node_state<Window>(context);
  double value = 0;
  if (input_count != Sig::kInputCount || output_count != Sig::kOutputCount) return 1;
  if (!read_f64(inputs[Sig::I_in], value)) {
    qv::set_failure(context, "MovingAverage: the input is not a double");
    return 1;
  }
  if (window.values.size() < window.size) {
    window.values.push_back(value);
  } else {
    window.sum -= window.values[window.next];
    window.values[window.next] = value;
  }
  window.sum += value;
  window.next = (window.next + 1) % window.size;
  // Not full yet: the nodes after this one skip the iteration, which still succeeds.
  if (window.values.size() < window.size) return qv::kStatusNoOutputYet;
  return write_f64(context, outputs[Sig::O_mean], window.sum / static_cast<double>(window.size))
             ? 0
             : 1;
}

// Through the vtable's `reserved` field: per-node state and "no output yet".
const qv::StepExtension kMovingAverageExtension{sizeof(qv::StepExtension),
                                                qv::kStepExtensionVersion, qv::kStepMayHaveNoOutput,
                                                create_window, destroy_window};

const char* const kSteps[] = {qv_generated::kConstantIri, qv_generated::kScaleIri,
                              qv_generated::kMovingAverageIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return sizeof kSteps / sizeof kSteps[0];
}

// The vtable arrives zero-filled: only the fields a step uses are set.
QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  if (std::strcmp(step_iri, qv_generated::kConstantIri) == 0) {
    out->sig = qv_generated::kConstantSigHash;
    out->call = constant;
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kScaleIri) == 0) {
    out->sig = qv_generated::kScaleSigHash;
    out->call = scale;
    out->validate = validate_scale;
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kMovingAverageIri) == 0) {
    out->reserved = qv::extension_record(kMovingAverageExtension);
    out->sig = qv_generated::kMovingAverageSigHash;
    out->call = moving_average;
    return 0;
  }
  return 1;
}
