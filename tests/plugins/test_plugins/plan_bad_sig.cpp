// Steps whose vtables carry a signature other than their catalog's: another
// step's hash, none at all, or the right digest in upper case; and one step
// the library lists but refuses to resolve.

#include <cctype>
#include <cstring>
#include <string>

#include "plan_bad_sig_sig.h"
#include "qv/step_plugin.h"

namespace {

std::int32_t run(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                 std::uint64_t, qv::Payload*, std::uint64_t) {
  return 0;
}

const std::string& upper_case_sig() {
  static const std::string sig = [] {
    std::string text = qv_generated::kUpperSigStepSigHash;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  return sig;
}

const char* const kSteps[] = {qv_generated::kWrongSigStepIri, qv_generated::kNullSigStepIri,
                              qv_generated::kUpperSigStepIri, qv_generated::kRefusedStepIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 4;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  const char* sig = nullptr;
  if (std::strcmp(step_iri, qv_generated::kWrongSigStepIri) == 0) {
    sig = qv_generated::kNullSigStepSigHash;  // a valid hash, of another step
  } else if (std::strcmp(step_iri, qv_generated::kNullSigStepIri) == 0) {
    sig = nullptr;
  } else if (std::strcmp(step_iri, qv_generated::kUpperSigStepIri) == 0) {
    sig = upper_case_sig().c_str();
  } else {
    return 1;
  }
  *out = qv::StepVTable{nullptr, sig, run, nullptr};
  return 0;
}
