// A well-formed plugin with two steps, listed out of byte order so that tests
// can tell listing order from sorted order.

#include <cstdint>
#include <string_view>

#include "qv/step_plugin.h"

namespace {

const char* const kSteps[] = {"urn:qv-test:plug_basic#zeta", "urn:qv-test:plug_basic#alpha"};

const std::int64_t kAlphaOutput = 42;

std::int32_t call_alpha(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                        std::uint64_t, qv::Payload* outputs, std::uint64_t output_count) noexcept {
  if (output_count > 0)
    outputs[0] = qv::Payload{QV_STORAGE_I64, 0, &kAlphaOutput, sizeof kAlphaOutput};
  return 0;
}

std::int32_t validate_alpha(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                            std::uint64_t, qv::DiagnosticList*) noexcept {
  return 0;
}

std::int32_t call_zeta(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                       std::uint64_t, qv::Payload*, std::uint64_t) noexcept {
  return 7;
}

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 2;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  // The host promises a zero-filled record; refuse anything else so a test notices.
  if (out->reserved != nullptr || out->sig != nullptr || out->call != nullptr ||
      out->validate != nullptr)
    return 3;
  std::string_view iri(step_iri);
  if (iri == kSteps[1]) {
    *out = qv::StepVTable{nullptr, "sig-alpha", call_alpha, validate_alpha};
    return 0;
  }
  if (iri == kSteps[0]) {
    *out = qv::StepVTable{nullptr, "sig-zeta", call_zeta, nullptr};
    return 0;
  }
  return 1;
}
