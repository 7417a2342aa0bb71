/*
 * Helps the built-in steps find parameters and ports by name, read payload text, hand back output
 * and report problems. A lookup gives a position or -1, which index_below rejects. Problems go two
 * ways: into a diagnostic list, or as a line on standard error with the result code passed back.
 */
#include "builtins/builtin_support.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "document/json_ld.h"

namespace qv::builtins {

std::int32_t find_parameter_index(const plan::PlanNode& node, std::string_view key) {
  const auto& parameters = node.descriptor->parameters;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i].key == key) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// Each port is tried by its full key, then its local name, before the next one, so the first port
// matching either way wins.
std::int32_t find_port_by_name(const std::vector<catalog::PortDescriptor>& ports,
                               std::string_view name) {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].key == name || document::local_name(ports[i].key) == name)
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool index_below(std::int32_t index, std::size_t count) {
  // The sign is tested before the cast, which would turn -1 into a huge number; with a count of 3,
  // only 0 to 2 pass.
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

std::string payload_text(const Payload* payload) {
  if (payload == nullptr || payload->data == nullptr || payload->size == 0) return {};
  // Taken by size, so the bytes need no terminating null and may contain some.
  return std::string(static_cast<const char*>(payload->data), payload->size);
}

std::int32_t write_output_payload(StepContext* context, Payload* slot, std::int32_t storage_kind,
                                  const void* bytes, std::uint64_t size) {
  if (slot == nullptr || context == nullptr || context->allocator == nullptr ||
      context->allocator->alloc == nullptr)
    return 1;
  slot->storage_kind = storage_kind;
  slot->size = size;
  // An empty output succeeds without an allocation, and bytes is not read, so it may be null.
  if (size == 0) {
    slot->data = nullptr;
    return 0;
  }
  void* block = context->allocator->alloc(size, context->allocator->user);
  if (block == nullptr) return 1;
  std::memcpy(block, bytes, size);
  slot->data = block;
  return 0;
}

void append_error_diagnostic(DiagnosticList* diagnostics, const std::string& message) {
  if (diagnostics == nullptr || diagnostics->allocator == nullptr ||
      diagnostics->allocator->alloc == nullptr)
    return;
  // The plugin interface's own append keeps built-ins and plugins on one
  // growth and copy rule.
  qv_append_diagnostic(diagnostics, kDiagnosticError, message.c_str());
}

namespace {

std::atomic<bool> journal_prefix{false};

}  // namespace

// When on, each failure line starts with a 4 in angle brackets, the syslog level for a warning,
// which the systemd journal can read as the line's priority.
void prefix_failures_for_journal(bool on) { journal_prefix = on; }

std::int32_t report_builtin_failure(const plan::PlanNode& node, std::int32_t code,
                                    const std::string& message) {
  // One fprintf per line: concurrent nodes must not interleave within a line.
  // A failed node fails its iteration: a warning, as the iteration's own line.
  std::fprintf(stderr, "%sqv_pipeline_engine built-in step failure [%s]: %s\n",
               journal_prefix.load(std::memory_order_relaxed) ? "<4>" : "", node.id.c_str(),
               message.c_str());
  std::fflush(stderr);
  // Handed back unchanged, so a step can report and return in one statement.
  return code;
}

}  // namespace qv::builtins
