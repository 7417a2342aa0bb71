// The two exports of the standard step plugin.

#include <cstring>

#include "qv_standard_steps_sig.h"
#include "standard_steps.h"

namespace {

using namespace qv_generated;

struct StepEntry {
  const char* iri;
  qv::StepVTable vtable;
};

// The built-in steps in the same catalog are the engine's, not listed here.
const StepEntry kEntries[] = {
    {kJsonScalarToDoubleStepIri,
     {nullptr, kJsonScalarToDoubleStepSigHash, qv::steps::json_scalar_to_double_call,
      qv::steps::json_scalar_to_double_validate}},
    {kFifoWindowBufferStepIri,
     {nullptr, kFifoWindowBufferStepSigHash, qv::steps::fifo_window_buffer_call,
      qv::steps::fifo_window_buffer_validate}},
    // No parameters, so nothing to validate.
    {kWindowStatisticsStepIri,
     {nullptr, kWindowStatisticsStepSigHash, qv::steps::window_statistics_call, nullptr}},
    {kThresholdCheckStepIri,
     {nullptr, kThresholdCheckStepSigHash, qv::steps::threshold_check_call,
      qv::steps::threshold_check_validate}},
    // No parameters, so nothing to validate.
    {kOpcuaSamplesToRowsStepIri,
     {nullptr, kOpcuaSamplesToRowsStepSigHash, qv::steps::opcua_samples_to_rows_call, nullptr}},
};

const char* const kIris[] = {kJsonScalarToDoubleStepIri, kFifoWindowBufferStepIri,
                             kWindowStatisticsStepIri, kThresholdCheckStepIri,
                             kOpcuaSamplesToRowsStepIri};

}  // namespace

QV_PLUGIN_EXPORT uint64_t qv_list_steps(const char* const** out) {
  *out = kIris;
  return sizeof kIris / sizeof kIris[0];
}

QV_PLUGIN_EXPORT int32_t qv_resolve_step(const char* step_iri, QvStepVTable* out) {
  if (step_iri == nullptr || out == nullptr) return 1;
  for (const StepEntry& entry : kEntries) {
    if (std::strcmp(step_iri, entry.iri) == 0) {
      *out = entry.vtable;
      return 0;
    }
  }
  return 1;
}
