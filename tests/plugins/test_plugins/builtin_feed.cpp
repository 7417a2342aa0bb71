// Steps around the built-in steps in engine tests: a source that emits its
// "text" parameter as JSON, and recorders that write what they receive, with
// its storage kind, to the file named by their "path" parameter.

#include <cstdio>
#include <cstring>
#include <string>

#include "builtin_feed_sig.h"
#include "qv/step_plugin.h"

namespace {

// The text is copied into a block from the context's allocator, so the output does not point into
// the parameter's memory.
std::int32_t emit_text(qv::StepContext* context, const qv::Payload* parameters, std::uint64_t,
                       const qv::Payload*, std::uint64_t, qv::Payload* outputs, std::uint64_t) {
  const qv::Payload& text = parameters[qv_sig::TextSource::P_text];
  qv::Payload& out = outputs[qv_sig::TextSource::O_data];
  out.storage_kind = QV_STORAGE_JSON;
  out.size = text.size;
  // Kind and size are already set, so empty text yields a JSON payload of size 0 without asking
  // for a zero-byte block.
  if (text.size == 0) return 0;
  void* block = context->allocator->alloc(text.size, context->allocator->user);
  if (block == nullptr) return 1;
  std::memcpy(block, text.data, text.size);
  out.data = block;
  return 0;
}

// Serves both recorders, so it uses positions instead of generated indices: "path" must stay the
// first parameter, and the recorded value the first input, of each.
std::int32_t record(qv::StepContext*, const qv::Payload* parameters, std::uint64_t,
                    const qv::Payload* inputs, std::uint64_t, qv::Payload*, std::uint64_t) {
  const qv::Payload& path = parameters[0];
  std::string file(static_cast<const char*>(path.data), path.size);
  // Mode "wb" truncates, so the file holds only the latest call.
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return 1;
  std::fprintf(out, "kind=%d size=%llu\n", inputs[0].storage_kind,
               static_cast<unsigned long long>(inputs[0].size));
  // The raw bytes follow the header line with no newline added: JSON "{}" gives "kind=6 size=2", a
  // line break, then "{}".
  if (inputs[0].size > 0) std::fwrite(inputs[0].data, 1, inputs[0].size, out);
  std::fclose(out);
  return 0;
}

// The list has static storage because callers keep the pointer after qv_list_steps returns.
const char* const kSteps[] = {qv_generated::kTextSourceIri, qv_generated::kTextRecorderIri,
                              qv_generated::kJsonRecorderIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return sizeof kSteps / sizeof kSteps[0];
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  if (std::strcmp(step_iri, qv_generated::kTextSourceIri) == 0) {
    *out = qv::StepVTable{nullptr, qv_generated::kTextSourceSigHash, emit_text, nullptr};
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kTextRecorderIri) == 0) {
    *out = qv::StepVTable{nullptr, qv_generated::kTextRecorderSigHash, record, nullptr};
    return 0;
  }
  if (std::strcmp(step_iri, qv_generated::kJsonRecorderIri) == 0) {
    *out = qv::StepVTable{nullptr, qv_generated::kJsonRecorderSigHash, record, nullptr};
    return 0;
  }
  // An unknown step leaves *out untouched.
  return 1;
}
