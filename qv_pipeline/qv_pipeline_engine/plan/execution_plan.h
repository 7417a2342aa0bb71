#pragma once

// The execution plan: every pipeline node bound to its step description and
// implementation, the resolved edges and the levels.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalog/step_catalog.h"
#include "qv/step_plugin.h"

namespace qv::plan {

inline constexpr std::int32_t kPluginStep = 0;
inline constexpr std::int32_t kBuiltinStep = 1;

struct PlanEdge {
  std::uint64_t index = 0;
  std::int32_t source_node_index = -1;
  std::int32_t source_port_index = -1;  // into the source descriptor's outputs
  std::int32_t target_node_index = -1;
  std::int32_t target_port_index = -1;  // into the target descriptor's inputs
  std::string label;                    // target label, or local name of the source port key
  std::string source_port_key;
};

struct PlanNode {
  std::string id;
  std::string step_iri;
  std::int32_t builtin_kind = kPluginStep;
  // The plugin's entry points (owned by the plugin host), or the engine's own
  // for a built-in step (builtins/builtin_steps.h): one call path for both.
  const StepVTable* vtable = nullptr;
  // Shared by every node of the same step; the catalog description never changes.
  std::shared_ptr<const catalog::StepDescriptor> descriptor;
  std::uint64_t step_threads = 1;
  std::uint64_t reserved_threads = 1;
  // A call returning 2 ends the iteration early and successfully (the window
  // buffer while it fills, or a step whose extension declares it) instead of
  // failing it.
  bool may_end_iteration = false;
  // The plugin's extension record (owned by the plugin), or null: per-node
  // state and the frame around the call's context come with it.
  const StepExtension* extension = nullptr;
  std::vector<Payload> values;  // one per descriptor parameter; bytes in parameter_storage
  std::vector<std::int32_t> in_edges;
  std::vector<std::int32_t> out_edges;
};

// An owned, zero-filled byte buffer of an exact size.
struct ByteBuffer {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
};

// Built once, then read-only while it runs: memory that steps obtain during an
// iteration lives in the executor's own storage, and only the per-node thread
// counts are rewritten, on the scheduling thread before any worker starts.
struct ExecutionPlan {
  std::vector<PlanNode> nodes;  // pipeline document order
  std::vector<PlanEdge> edges;  // connection order
  std::vector<std::vector<std::int32_t>> levels;
  std::vector<ByteBuffer> parameter_storage;  // lives as long as the plan
};

// Appends a zero-filled buffer of `size` bytes to the storage and returns it.
std::byte* append_buffer(std::vector<ByteBuffer>& storage, std::size_t size);

}  // namespace qv::plan
