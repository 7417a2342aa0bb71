// The example plugin: a constant source and a scaling step, built against the
// header that qv_siggen writes from ../steps.jsonld.

#include <cstring>

#include "demo_steps_sig.h"
#include "qv/step_plugin.h"

namespace {

using qv::Payload;
using qv::StepContext;

// Leaves value untouched unless the payload is a non-null F64 of at least eight bytes; a longer
// payload is accepted and only its first eight bytes are read. The memcpy places no alignment
// demand on payload.data.
bool read_f64(const Payload& payload, double& value) {
  if (payload.storage_kind != QV_STORAGE_F64 || payload.data == nullptr || payload.size < 8)
    return false;
  std::memcpy(&value, payload.data, sizeof value);
  return true;
}

// Fills out only once the allocation has succeeded, so a failed call leaves the output as it
// arrived.
bool write_f64(StepContext* context, Payload& out, double value) {
  void* block = context->allocator->alloc(sizeof value, context->allocator->user);
  if (block == nullptr) return false;
  std::memcpy(block, &value, sizeof value);
  out = Payload{QV_STORAGE_F64, 0, block, sizeof value};
  return true;
}

std::int32_t constant_source(StepContext* context, const Payload* parameters,
                             std::uint64_t parameter_count, const Payload*, std::uint64_t,
                             Payload* outputs, std::uint64_t output_count) {
  using Sig = qv_sig::ConstantSourceStep;
  double value = 0;
  // The counts must match before any Sig constant is used as an index, since the arrays carry no
  // bounds of their own.
  if (parameter_count != Sig::kParamCount || output_count != Sig::kOutputCount) return 1;
  if (!read_f64(parameters[Sig::P_value], value)) return 1;
  return write_f64(context, outputs[Sig::O_out], value) ? 0 : 1;
}

std::int32_t scale(StepContext* context, const Payload* parameters, std::uint64_t parameter_count,
                   const Payload* inputs, std::uint64_t input_count, Payload* outputs,
                   std::uint64_t output_count) {
  using Sig = qv_sig::ScaleStep;
  double factor = 0, value = 0;
  if (parameter_count != Sig::kParamCount || input_count != Sig::kInputCount ||
      output_count != Sig::kOutputCount)
    return 1;
  if (!read_f64(parameters[Sig::P_factor], factor) || !read_f64(inputs[Sig::I_in], value)) return 1;
  // A factor of 2.5 and an input of 4 store 10 and return 0; a failed allocation returns 1.
  return write_f64(context, outputs[Sig::O_out], factor * value) ? 0 : 1;
}

// Static storage matters here: qv_list_steps hands out this array's address, which must outlive
// the call.
const char* const kSteps[] = {qv_generated::kConstantSourceStepIri, qv_generated::kScaleStepIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  // Two eight-byte pointers give 16 / 8 = 2, so the count follows the array when an entry is
  // added.
  return sizeof kSteps / sizeof kSteps[0];
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  if (std::strcmp(step_iri, qv_generated::kConstantSourceStepIri) == 0) {
    out->sig = qv_generated::kConstantSourceStepSigHash;
    out->call = constant_source;
    return 0;
  }
  // validate stays unset for this step, so its node runs without a check beforehand and scale
  // itself must reject bad payloads.
  if (std::strcmp(step_iri, qv_generated::kScaleStepIri) == 0) {
    out->sig = qv_generated::kScaleStepSigHash;
    out->call = scale;
    return 0;
  }
  return 1;
}
