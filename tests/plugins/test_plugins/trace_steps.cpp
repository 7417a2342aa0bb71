// Steps for the tests of the trace, the statistics and the plan picture:
// Work and Team sleep as long as they are told, output one double and count
// their calls per tag, so that a test can make a chosen call fail or end the
// whole process as a SIGKILL would; Team asks for three threads; the window
// buffer never has output yet.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "qv/step_plugin.h"
#include "trace_steps_sig.h"

namespace {

std::mutex calls_lock;
std::map<std::string, std::int64_t> calls;  // per tag, for the whole process

std::int64_t count_call(const std::string& tag) {
  std::lock_guard lock(calls_lock);
  return ++calls[tag];
}

std::string text_of(const qv::Payload& p) {
  if (p.data == nullptr) return "";
  return std::string(static_cast<const char*>(p.data), p.size);
}

std::int64_t long_of(const qv::Payload& p) {
  std::int64_t v = 0;
  if (p.data != nullptr && p.size >= 8) std::memcpy(&v, p.data, 8);
  return v;
}

// Ends the process at once, leaving its files as they are, as a kill would.
[[noreturn]] void die_now() {
#if defined(SIGKILL)
  std::raise(SIGKILL);
#endif
  std::_Exit(137);
}

const double kOne = 1.0;

template <typename Sig>
std::int32_t work(qv::StepContext*, const qv::Payload* params, std::uint64_t, const qv::Payload*,
                  std::uint64_t, qv::Payload* outputs, std::uint64_t) {
  // Counted only when a call number matters: the count's lock would make a
  // node told to do nothing take longer than the engine's own work on it.
  const std::int64_t kill_at = long_of(params[Sig::P_kill_at]);
  const std::int64_t fail_at = long_of(params[Sig::P_fail_at]);
  const std::int64_t call =
      kill_at != 0 || fail_at != 0 ? count_call(text_of(params[Sig::P_tag])) : 0;
  if (call != 0 && call == kill_at) die_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(long_of(params[Sig::P_sleep_ms])));
  if (call != 0 && call == fail_at) return 1;
  outputs[Sig::O_out] = qv::Payload{QV_STORAGE_F64, 0, &kOne, sizeof kOne};
  return 0;
}

template <typename Sig>
std::int32_t validate(qv::StepContext*, const qv::Payload* params, std::uint64_t,
                      const qv::Payload*, std::uint64_t, qv::DiagnosticList* list) {
  const std::string message = text_of(params[Sig::P_validate_error]);
  if (message.empty()) return 0;
  qv::PayloadAllocator* a = list->allocator;
  auto* item = static_cast<qv::Diagnostic*>(a->alloc(sizeof(qv::Diagnostic), a->user));
  auto* text = static_cast<char*>(a->alloc(message.size() + 1, a->user));
  std::memcpy(text, message.c_str(), message.size() + 1);
  *item = qv::Diagnostic{QV_DIAGNOSTIC_ERROR, 0, text, nullptr, nullptr};
  list->items = item;
  list->count = 1;
  list->capacity = 1;
  return 0;
}

// The window buffer that has no output yet: the iteration stops early.
std::int32_t window(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                    std::uint64_t, qv::Payload*, std::uint64_t) {
  return 2;
}

const char* const kSteps[] = {qv_generated::kWorkIri, qv_generated::kTeamIri,
                              qv_generated::kFifoWindowBufferStepIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return sizeof kSteps / sizeof kSteps[0];
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* iri, qv::StepVTable* out) {
  using namespace qv_generated;
  if (std::strcmp(iri, kWorkIri) == 0)
    *out = qv::StepVTable{nullptr, kWorkSigHash, work<qv_sig::Work>, validate<qv_sig::Work>};
  else if (std::strcmp(iri, kTeamIri) == 0)
    *out = qv::StepVTable{nullptr, kTeamSigHash, work<qv_sig::Team>, validate<qv_sig::Team>};
  else if (std::strcmp(iri, kFifoWindowBufferStepIri) == 0)
    *out = qv::StepVTable{nullptr, kFifoWindowBufferStepSigHash, window, nullptr};
  else
    return 1;
  return 0;
}
