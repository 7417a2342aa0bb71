// Steps for the engine's start-up tests: a source with a validate entry, a
// sink and a pass-through step without one.

#include <cstring>

#include "driver_steps_sig.h"
#include "qv/step_plugin.h"

namespace {

// Succeeds without writing any output, so the output payloads stay as the caller prepared them.
std::int32_t run(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                 std::uint64_t, qv::Payload*, std::uint64_t) {
  return 0;
}

// Accepts any parameters and inputs and leaves the diagnostic list untouched.
std::int32_t validate(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                      std::uint64_t, qv::DiagnosticList*) {
  return 0;
}

// An entry added here also needs a branch in qv_resolve_step, or the step is listed but resolves
// with status 1.
const char* const kSteps[] = {qv_generated::kSourceStepIri, qv_generated::kSinkStepIri,
                              qv_generated::kPassStepIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return sizeof kSteps / sizeof kSteps[0];
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  // Each branch pairs a step with its own signature hash, even though all three share run.
  if (std::strcmp(step_iri, qv_generated::kSourceStepIri) == 0) {
    *out = qv::StepVTable{nullptr, qv_generated::kSourceStepSigHash, run, validate};
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kSinkStepIri) == 0) {
    *out = qv::StepVTable{nullptr, qv_generated::kSinkStepSigHash, run, nullptr};
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kPassStepIri) == 0) {
    *out = qv::StepVTable{nullptr, qv_generated::kPassStepSigHash, run, nullptr};
    return 0;
  }
  // Status 1 means the name is unknown; *out is then not written.
  return 1;
}
