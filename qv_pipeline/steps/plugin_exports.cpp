// The two exports of the standard step plugin.

#include <cstring>

#include "qv_standard_steps_sig.h"
#include "standard_steps.h"

namespace {

using namespace qv_generated;

// Ties an IRI to the vtable handed out for it, so that signature hash and functions are chosen
// together.
struct StepEntry {
  const char* iri;
  qv::StepVTable vtable;
};

// The window keeps its values per node and has no output until it is full.
const qv::StepExtension kWindowExtension{
    sizeof(qv::StepExtension), qv::kStepExtensionVersion, qv::kStepMayHaveNoOutput,
    qv::steps::fifo_window_buffer_create, qv::steps::fifo_window_buffer_destroy};

// An answer without a new sample gives no rows: nothing after it runs.
const qv::StepExtension kSamplesExtension{sizeof(qv::StepExtension), qv::kStepExtensionVersion,
                                          qv::kStepMayHaveNoOutput, nullptr, nullptr};

// The built-in steps in the same catalog are the engine's, not listed here.
const StepEntry kEntries[] = {
    {kJsonScalarToDoubleStepIri,
     {nullptr, kJsonScalarToDoubleStepSigHash, qv::steps::json_scalar_to_double_call,
      qv::steps::json_scalar_to_double_validate}},
    {kFifoWindowBufferStepIri,
     {const_cast<qv::StepExtension*>(&kWindowExtension), kFifoWindowBufferStepSigHash,
      qv::steps::fifo_window_buffer_call, qv::steps::fifo_window_buffer_validate}},
    // No parameters, so nothing to validate.
    {kWindowStatisticsStepIri,
     {nullptr, kWindowStatisticsStepSigHash, qv::steps::window_statistics_call, nullptr}},
    {kThresholdCheckStepIri,
     {nullptr, kThresholdCheckStepSigHash, qv::steps::threshold_check_call,
      qv::steps::threshold_check_validate}},
    {kNumberToRowStepIri,
     {nullptr, kNumberToRowStepSigHash, qv::steps::number_to_row_call,
      qv::steps::number_to_row_validate}},
    // No parameters, so nothing to validate.
    {kOpcuaSamplesToRowsStepIri,
     {const_cast<qv::StepExtension*>(&kSamplesExtension), kOpcuaSamplesToRowsStepSigHash,
      qv::steps::opcua_samples_to_rows_call, nullptr}},
};

const char* const kIris[] = {kJsonScalarToDoubleStepIri, kFifoWindowBufferStepIri,
                             kWindowStatisticsStepIri,   kThresholdCheckStepIri,
                             kNumberToRowStepIri,        kOpcuaSamplesToRowsStepIri};

}  // namespace

// The caller receives a pointer to the static array, not a copy, and must not free it.
QV_PLUGIN_EXPORT uint64_t qv_list_steps(const char* const** out) {
  *out = kIris;
  return sizeof kIris / sizeof kIris[0];
}

// Compares the text exactly, not the pointers. A null argument or an unknown IRI gives 1 and
// leaves *out unwritten.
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
