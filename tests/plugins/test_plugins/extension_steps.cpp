// A plugin that uses every part of the step extension record:
//   MovingAverage keeps the last "size" values per node as its state, answers
//     "no output yet" until it has them, and appends "create <id>" and
//     "destroy <id>" to the file its "log" parameter names (when not empty);
//   Limit passes its input on, and fails with a reason when it is above "limit";
//   Malformed hands out an extension record too small to be one.

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "extension_steps_sig.h"
#include "qv/step_plugin.h"

namespace {

using Average = qv_sig::MovingAverage;

// Implements three steps that the host finds through qv_list_steps and binds through
// qv_resolve_step, which fills a vtable whose first field points to the step's extension record.
// For the averaging step, the record's create function builds a Window, each call reaches it
// through the call frame, and the destroy function logs and deletes it. Failure reasons travel two
// ways: through an out parameter when state is created, and through the call frame during a call.
struct Window {
  std::string node_id;
  std::string log;
  std::size_t size = 0;
  std::vector<double> values;  // oldest first, at most `size`
};

// Takes the length from the payload, so the text needs no terminator.
std::string text_of(const qv::Payload& payload) {
  return std::string(static_cast<const char*>(payload.data), payload.size);
}

// Opens in append mode and closes again for each line, so several nodes can write to one file in
// turn.
void log_line(const Window& window, const char* what) {
  if (window.log.empty()) return;
  if (std::FILE* out = std::fopen(window.log.c_str(), "ab")) {
    std::fprintf(out, "%s %s\n", what, window.node_id.c_str());
    std::fclose(out);
  }
}

// The payload only points at its data, so the value is copied into a block from the context's
// allocator; a local would be gone on return. The slot is left untouched when allocation fails.
bool write_f64(qv::StepContext* context, qv::Payload& slot, double value) {
  void* block = context->allocator->alloc(sizeof value, context->allocator->user);
  if (block == nullptr) return false;
  std::memcpy(block, &value, sizeof value);
  slot = qv::Payload{QV_STORAGE_F64, 0, block, sizeof value};
  return true;
}

// A payload of another kind or size reads as 0 rather than as an error.
double f64_of(const qv::Payload& payload) {
  double value = 0;
  if (payload.storage_kind == QV_STORAGE_F64 && payload.size == sizeof value)
    std::memcpy(&value, payload.data, sizeof value);
  return value;
}

std::int32_t average_create(const char* node_id, const qv::Payload* parameters, std::uint64_t,
                            void** state, const char** failure) noexcept {
  std::int64_t size = 0;
  std::memcpy(&size, parameters[Average::P_size].data, sizeof size);
  // Checked while still signed: cast to size_t, -1 would become a huge window that never fills,
  // and 0 would lead to a division by zero. The reason is a string literal, so it stays valid
  // after the return.
  if (size < 1) {
    *failure = "MovingAverage: size must be at least 1";
    return 1;
  }
  // The nothrow form gives null instead of an exception, which must not leave this noexcept
  // function.
  auto* window = new (std::nothrow) Window;
  if (window == nullptr) return 1;
  window->node_id = node_id;
  window->log = text_of(parameters[Average::P_log]);
  window->size = static_cast<std::size_t>(size);
  // Comes after the fields are set, because log_line reads the path and the node id from the
  // window.
  log_line(*window, "create");
  *state = window;
  return 0;
}

// The line is written before the delete, since it needs the window's strings.
void average_destroy(void* state) noexcept {
  auto* window = static_cast<Window*>(state);
  log_line(*window, "destroy");
  delete window;
}

std::int32_t average_call(qv::StepContext* context, const qv::Payload*, std::uint64_t,
                          const qv::Payload* inputs, std::uint64_t, qv::Payload* outputs,
                          std::uint64_t) {
  auto& window = *static_cast<Window*>(qv_call_frame(context)->state);
  // The value is stored before the fullness check, so calls without output still count. With size
  // 2 and inputs 1, 2, 3 the window goes [1] with no output, [1, 2] giving 1.5, then [2, 3] giving
  // 2.5.
  window.values.push_back(f64_of(inputs[Average::I_value]));
  if (window.values.size() > window.size) window.values.erase(window.values.begin());
  if (window.values.size() < window.size) return QV_STATUS_NO_OUTPUT_YET;
  double sum = 0;
  for (double v : window.values) sum += v;
  return write_f64(context, outputs[Average::O_mean], sum / static_cast<double>(window.size)) ? 0
                                                                                              : 1;
}

std::int32_t limit_call(qv::StepContext* context, const qv::Payload* parameters, std::uint64_t,
                        const qv::Payload* inputs, std::uint64_t, qv::Payload* outputs,
                        std::uint64_t) {
  const double limit = f64_of(parameters[qv_sig::Limit::P_limit]);
  const double value = f64_of(inputs[qv_sig::Limit::I_in]);
  // The comparison is strict, so a value equal to the limit passes.
  if (value > limit) {
    // The reason lives in the iteration's memory, like an output.
    char text[96];
    // Cannot be cut short: %g prints at most 13 characters for a finite double, so two numbers and
    // the fixed text stay well under 96 bytes.
    const int length = std::snprintf(text, sizeof text, "%g is above the limit %g", value, limit);
    char* copy = static_cast<char*>(context->allocator->alloc(
        static_cast<std::uint64_t>(length) + 1, context->allocator->user));
    if (copy != nullptr) std::memcpy(copy, text, static_cast<std::size_t>(length) + 1);
    // If the allocation failed this is null, and the step still fails, only without a reason.
    qv_call_frame(context)->failure = copy;
    return 1;
  }
  return write_f64(context, outputs[qv_sig::Limit::O_out], value) ? 0 : 1;
}

// Would succeed if called, so a failing node points to its record and not to the step itself.
std::int32_t malformed_call(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                            std::uint64_t, qv::Payload*, std::uint64_t) {
  return 0;
}

// The flag goes with the status average_call returns while its window fills. The records are
// namespace-scope constants because the vtable keeps a pointer to them.
const qv::StepExtension kAverageExtension{sizeof(qv::StepExtension), QV_STEP_EXTENSION_VERSION,
                                          QV_STEP_MAY_HAVE_NO_OUTPUT, average_create,
                                          average_destroy};
// No state and no "no output yet": only the failure text.
const qv::StepExtension kLimitExtension{sizeof(qv::StepExtension), QV_STEP_EXTENSION_VERSION, 0,
                                        nullptr, nullptr};
// Only the stated size is off: 8 bytes cannot hold the two function pointers along with the fields
// before them.
const qv::StepExtension kMalformedExtension{8, QV_STEP_EXTENSION_VERSION, 0, nullptr, nullptr};

const char* const kSteps[] = {qv_generated::kMovingAverageIri, qv_generated::kLimitIri,
                              qv_generated::kMalformedIri};

// The vtable field is a non-const pointer, hence the cast; the records are const objects and must
// not be written through it.
void* record_of(const qv::StepExtension& extension) {
  return const_cast<qv::StepExtension*>(&extension);
}

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return sizeof kSteps / sizeof kSteps[0];
}

// Writes to out only when the IRI matches one of the three steps; otherwise returns 1 and leaves
// it alone.
QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  if (std::strcmp(step_iri, qv_generated::kMovingAverageIri) == 0) {
    *out = qv::StepVTable{record_of(kAverageExtension), qv_generated::kMovingAverageSigHash,
                          average_call, nullptr};
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kLimitIri) == 0) {
    *out = qv::StepVTable{record_of(kLimitExtension), qv_generated::kLimitSigHash, limit_call,
                          nullptr};
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kMalformedIri) == 0) {
    *out = qv::StepVTable{record_of(kMalformedExtension), qv_generated::kMalformedSigHash,
                          malformed_call, nullptr};
    return 0;
  }
  return 1;
}
