/*
 * Resolves a node's parameters and ports, passes their text to the store library in one call, and
 * forwards the status text the library returns. Configuration and empty-input problems end with
 * code 2 before the library is reached; a failed write or a failed output copy gives 1. The
 * strings, the request that points into them and the result buffer are local to each call, so
 * concurrent runs share only the counters.
 */
#include "builtins/tessary_sink.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "builtins/builtin_counters.h"
#include "builtins/builtin_support.h"
#include "platform/paths.h"
#include "platform/stop.h"
#include "qv/tessary_native.h"

namespace qv::builtins {
namespace {

// The text of a result buffer up to its first zero byte; the library promises
// one inside the buffer, the bound keeps a broken promise harmless.
std::string buffer_text(const char (&buffer)[TESSARY_TEXT_CAPACITY]) {
  const std::string_view text(buffer, sizeof buffer);
  return std::string(text.substr(0, text.find('\0')));
}

// Absent, out of range and empty all come back as empty text, so the caller applies one default
// for the three cases.
std::string optional_parameter(const plan::PlanNode& node, const char* key) {
  const std::int32_t index = find_parameter_index(node, key);
  if (!index_below(index, node.values.size())) return {};
  return payload_text(&node.values[index]);
}

}  // namespace

std::int32_t run_tessary_sink(const plan::PlanNode& node, StepContext* context,
                              const Payload* inputs, std::uint64_t input_count, Payload* outputs,
                              std::uint64_t output_count) {
  const std::int32_t p = find_parameter_index(node, "pipelineId");
  const std::int32_t i = find_port_by_name(node.descriptor->inputs, "data");
  const std::int32_t s = find_port_by_name(node.descriptor->outputs, "status_port");
  if (p < 0 || i < 0 || s < 0)
    return report_builtin_failure(
        node, 2,
        "missing required built-in sink parameter or port mapping (pipelineId/data/status)");
  if (!index_below(p, node.values.size()) || !index_below(i, input_count) ||
      !index_below(s, output_count))
    return report_builtin_failure(
        node, 2, "resolved built-in sink indices exceed available params/inputs/outputs");

  const Payload& id_value = node.values[p];
  const Payload& data = inputs[i];
  // Checked on the raw payloads, before any text is copied; an absent or empty value never reaches
  // the library.
  if (id_value.data == nullptr || id_value.size == 0 || data.data == nullptr || data.size == 0)
    return report_builtin_failure(node, 2, "pipelineId or data input is empty at execution time");

  std::string workspace = optional_parameter(node, "workspaceRoot");
  if (workspace.empty()) workspace = "workspace";
  workspace = platform::normalize_directory_path(workspace);
  const std::string pipeline_id = payload_text(&id_value);
  const std::string label = optional_parameter(node, "pipelineLabel");
  const std::string data_text = payload_text(&data);

  // The request holds bare pointers into workspace, pipeline_id and label. These strings must stay
  // alive and unchanged until the library call returns, which is why the path is normalized before
  // this point.
  const TessaryWriteRequest request{workspace.c_str(), pipeline_id.c_str(),
                                    label.empty() ? nullptr : label.c_str(), TESSARY_LAYOUT_VERSION,
                                    0};
  // Four kilobytes: kept off the worker's stack.
  auto result = std::make_unique<TessaryWriteResult>();
  // With the buffers zeroed, a text the library leaves unwritten reads as empty.
  std::memset(result.get(), 0, sizeof(TessaryWriteResult));
  std::int32_t written = 0;
  {
    // A stop that ends the process waits for the write: no file is left
    // half-written.
    const platform::ExitDeferral whole_write;
    written = qv_tessary_write_demo_measurements_run(&request, data_text.c_str(), result.get());
  }
  // Zero means failure. The deferral's scope has already closed here, so only the library call
  // holds back a stop, not the reporting.
  if (written == 0) {
    StoreCounters& store = builtin_counters().store;
    store.calls.fetch_add(1, std::memory_order_relaxed);
    store.failed_calls.fetch_add(1, std::memory_order_relaxed);
    return report_builtin_failure(node, 1,
                                  "tessary sink write failed: " + buffer_text(result->error));
  }
  const std::string status = buffer_text(result->status);
  // Counted before the output is written: if that copy fails, the node returns 1 although the
  // store write has succeeded and been counted.
  count_store_write(result->rows_written, buffer_text(result->written_path), status);
  return write_output_payload(context, &outputs[s], QV_STORAGE_STRING, status.data(),
                              status.size());
}

}  // namespace qv::builtins
