#pragma once

// Hand-built built-in nodes and a counting allocator for calling the built-in
// steps directly, without a plan build or an executor.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plan/execution_plan.h"
#include "qv/step_plugin.h"

namespace qv::test {

// Hands out blocks it owns; counts the calls. `fail` makes every call return null.
struct TestAllocator {
  PayloadAllocator allocator{};
  std::vector<std::unique_ptr<std::byte[]>> blocks;
  int calls = 0;
  bool fail = false;

  TestAllocator();
  TestAllocator(const TestAllocator&) = delete;
  TestAllocator& operator=(const TestAllocator&) = delete;

  StepContext context() { return StepContext{&allocator, nullptr}; }
  DiagnosticList diagnostics() { return DiagnosticList{nullptr, 0, 0, &allocator}; }
};

// A built-in node whose parameter texts live as long as the builder.
struct NodeBuilder {
  plan::PlanNode node;
  // The node's description, still open to the builder's additions.
  std::shared_ptr<catalog::StepDescriptor> descriptor = std::make_shared<catalog::StepDescriptor>();
  std::deque<std::string> texts;

  NodeBuilder(std::string id, std::string_view step_local);
  NodeBuilder(const NodeBuilder&) = delete;
  NodeBuilder& operator=(const NodeBuilder&) = delete;

  // Declares the parameter and gives it the text as its value.
  NodeBuilder& param(const std::string& key, const std::string& text,
                     std::int32_t kind = QV_STORAGE_STRING);
  // Declares the parameter without a value: `values` stays shorter.
  NodeBuilder& declared_only(const std::string& key);
  NodeBuilder& input(const std::string& key);
  NodeBuilder& output(const std::string& key);
};

// A payload over the text's bytes (the text must outlive it).
Payload text_payload(const std::string& text, std::int32_t kind = QV_STORAGE_STRING);

// The text of a written payload.
std::string written_text(const Payload& payload);

// Messages of the list's entries, in order.
std::vector<std::string> messages_of(const DiagnosticList& list);

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace qv::test
