/*
 * Connects the OPC UA reader and the tessary sink to the call shape used for plugins.
 * builtin_vtable maps an IRI to a constant table whose entries fetch the node from the context and
 * pass it to the same validators and runners that validate_builtin and run_builtin reach by
 * comparing IRIs. For a built-in node, validation returns 0 even when it finds problems, so a
 * caller has to look at the diagnostics. Nothing here keeps state between calls.
 */
#include "builtins/builtin_steps.h"

#include "builtins/builtin_support.h"
#include "builtins/flat_string_object.h"
#include "builtins/opcua_reader.h"
#include "builtins/tessary_sink.h"
#include "document/vocabulary.h"
#include "plan/node_call.h"
#include "qv/tessary_native.h"

namespace qv::builtins {
namespace {

// The whole IRI is compared, so an equal local name under another prefix does not match.
bool is_step(const plan::PlanNode& node, std::string_view local) {
  return node.step_iri == document::vocabulary_iri(local);
}

// The store's own rules, asked of the store: an id it would refuse is found
// before the first iteration runs a node, not at the first write, which a
// large window may put days into a run.
void check_id_with_the_store(const std::string& id, DiagnosticList* diagnostics) {
  // Zero-filled, so the message below stays well formed even if an id is refused without a reason
  // being written.
  char reason[TESSARY_TEXT_CAPACITY] = {};
  // The store receives the id as zero-terminated text, and so does the check.
  if (qv_tessary_check_pipeline_id(id.c_str(), reason, sizeof reason) != 0) return;
  append_error_diagnostic(diagnostics,
                          std::string("pipelineId is refused by the tessary store for built-in "
                                      "tessary sink: ") +
                              reason);
}

void validate_sink(const plan::PlanNode& node, DiagnosticList* diagnostics) {
  // A parameter's position in the descriptor is also its index into node.values. An unknown name
  // (-1) and a position past the end of the values both fail index_below and are reported as
  // missing.
  const std::int32_t p = find_parameter_index(node, "pipelineId");
  if (!index_below(p, node.values.size())) {
    append_error_diagnostic(diagnostics, "Missing pipelineId parameter for built-in tessary sink");
    return;
  }
  const std::string id = payload_text(&node.values[p]);
  // Returning here keeps an empty id to one diagnostic, without a second one from the store's
  // check.
  if (id.empty()) {
    append_error_diagnostic(diagnostics,
                            "pipelineId must be a non-empty string for built-in tessary sink");
    return;
  }
  check_id_with_the_store(id, diagnostics);
}

void validate_reader(const plan::PlanNode& node, DiagnosticList* diagnostics) {
  const std::int32_t e = find_parameter_index(node, "endpoint");
  const std::int32_t n = find_parameter_index(node, "nodes");
  // A missing value ends the validation at once, because the text checks further down index
  // node.values with e and n. When both are missing, only the endpoint is reported.
  if (!index_below(e, node.values.size())) {
    append_error_diagnostic(diagnostics, "Missing endpoint parameter for built-in OPC UA reader");
    return;
  }
  if (!index_below(n, node.values.size())) {
    append_error_diagnostic(diagnostics, "Missing nodes parameter for built-in OPC UA reader");
    return;
  }
  // Both problems are reported: the executor shows the first.
  if (payload_text(&node.values[e]).empty())
    append_error_diagnostic(diagnostics,
                            "endpoint must be a non-empty string for built-in OPC UA reader");
  // The parser has no error result, so text that is no object, an empty object and one without a
  // usable pair all arrive here as an empty list.
  if (parse_flat_string_object(payload_text(&node.values[n])).empty())
    append_error_diagnostic(diagnostics,
                            "nodes must be a non-empty JSON object for built-in OPC UA reader");
}

// Each vtable knows its step: no second look at the IRI.
std::int32_t QV_CALL reader_validate(StepContext* context, const Payload*, std::uint64_t,
                                     const Payload*, std::uint64_t, DiagnosticList* diagnostics) {
  validate_reader(plan::node_of(context), diagnostics);
  // Says that the check ran, not that the node is valid.
  return 0;
}

std::int32_t QV_CALL sink_validate(StepContext* context, const Payload*, std::uint64_t,
                                   const Payload*, std::uint64_t, DiagnosticList* diagnostics) {
  validate_sink(plan::node_of(context), diagnostics);
  return 0;
}

std::int32_t QV_CALL reader_call(StepContext* context, const Payload*, std::uint64_t,
                                 const Payload*, std::uint64_t, Payload* outputs,
                                 std::uint64_t output_count) {
  // The inputs are ignored because the reader's runner takes none; sink_call passes its own on.
  return run_opcua_reader(plan::node_of(context), context, outputs, output_count);
}

std::int32_t QV_CALL sink_call(StepContext* context, const Payload*, std::uint64_t,
                               const Payload* inputs, std::uint64_t input_count, Payload* outputs,
                               std::uint64_t output_count) {
  return run_tessary_sink(plan::node_of(context), context, inputs, input_count, outputs,
                          output_count);
}

// builtin_vtable hands out the addresses of these two tables, so they must live as long as the
// program. The first two entries are null: neither step supplies a function there.
const StepVTable kReaderVTable{nullptr, nullptr, reader_call, reader_validate};
const StepVTable kSinkVTable{nullptr, nullptr, sink_call, sink_validate};

}  // namespace

const StepVTable* builtin_vtable(std::string_view step_iri) {
  if (step_iri == document::vocabulary_iri(document::kOpcuaReaderStepLocal)) return &kReaderVTable;
  if (step_iri == document::vocabulary_iri(document::kTessarySinkStepLocal)) return &kSinkVTable;
  return nullptr;
}

std::int32_t validate_builtin(const plan::PlanNode& node, DiagnosticList* diagnostics) {
  if (node.builtin_kind != plan::kBuiltinStep) return 2;
  // An IRI that matches neither step adds no diagnostic and still yields 0.
  if (is_step(node, document::kTessarySinkStepLocal)) {
    validate_sink(node, diagnostics);
  } else if (is_step(node, document::kOpcuaReaderStepLocal)) {
    validate_reader(node, diagnostics);
  }
  return 0;
}

std::int32_t run_builtin(const plan::PlanNode& node, StepContext* context, const Payload* inputs,
                         std::uint64_t input_count, Payload* outputs, std::uint64_t output_count) {
  // Unlike validate_builtin, this does not look at builtin_kind, so the caller must pass built-in
  // nodes only; any other node would run as the sink.
  if (is_step(node, document::kOpcuaReaderStepLocal))
    return run_opcua_reader(node, context, outputs, output_count);
  return run_tessary_sink(node, context, inputs, input_count, outputs, output_count);
}

}  // namespace qv::builtins
