/* A plugin written in plain C against the plugin header; the kit tests
 * compile it as C11 and as C++17 and load both through the plugin host.
 * One step multiplies its input by its "factor" parameter. */

#include <string.h>

#include "qv/step_plugin.h"

static const char* const kSteps[] = {"urn:qv-test:kit#Scale"};

static int read_f64(const QvPayload* payload, double* value) {
  if (payload->storage_kind != QV_STORAGE_F64 || payload->data == NULL || payload->size != 8) {
    return 0;
  }
  memcpy(value, payload->data, sizeof *value);
  return 1;
}

static int32_t QV_CALL scale_call(QvStepContext* context, const QvPayload* parameters,
                                  uint64_t parameter_count, const QvPayload* inputs,
                                  uint64_t input_count, QvPayload* outputs, uint64_t output_count) {
  double factor = 0;
  double value = 0;
  void* block;
  if (parameter_count != 1 || input_count != 1 || output_count != 1) return 1;
  if (!read_f64(&parameters[0], &factor) || !read_f64(&inputs[0], &value)) return 1;
  block = context->allocator->alloc(sizeof value, context->allocator->user);
  if (block == NULL) return 1;
  value *= factor;
  memcpy(block, &value, sizeof value);
  outputs[0].storage_kind = QV_STORAGE_F64;
  outputs[0].data = block;
  outputs[0].size = sizeof value;
  return 0;
}

/* Reports one notice per unit of a negative factor before the error, so the
 * tests see the list grow past its first capacity. */
static int32_t QV_CALL scale_validate(QvStepContext* context, const QvPayload* parameters,
                                      uint64_t parameter_count, const QvPayload* inputs,
                                      uint64_t input_count, QvDiagnosticList* diagnostics) {
  double factor = 0;
  (void)context;
  (void)inputs;
  (void)input_count;
  if (parameter_count != 1 || !read_f64(&parameters[0], &factor)) {
    qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR, "factor must be a number");
    return 0;
  }
  if (factor < 0) {
    for (; factor < 0; factor += 1) qv_append_diagnostic(diagnostics, 1, "negative");
    qv_append_diagnostic(diagnostics, QV_DIAGNOSTIC_ERROR, "factor must not be negative");
  }
  return 0;
}

QV_PLUGIN_EXPORT uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 1;
}

QV_PLUGIN_EXPORT int32_t qv_resolve_step(const char* step_iri, QvStepVTable* out) {
  if (strcmp(step_iri, kSteps[0]) != 0) return 1;
  out->sig = "kit-sig";
  out->call = scale_call;
  out->validate = scale_validate;
  return 0;
}
