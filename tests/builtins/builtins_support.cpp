/*
 * Builds plan nodes by hand, hands out counted memory and swaps environment variables, so that a
 * test can call a built-in step directly. Chained builder calls grow one descriptor shared with
 * the node, while the node's payloads point into texts the builder keeps. Blocks written by a step
 * belong to the allocator, so outputs must be read before it goes away.
 */
#include "builtins/builtins_support.h"

#include <cstring>

#include "document/vocabulary.h"
#include "platform/env.h"

namespace qv::test {
namespace {

void* test_alloc(std::uint64_t size, void* user) {
  auto* self = static_cast<TestAllocator*>(user);
  ++self->calls;
  if (self->fail || size == 0) return nullptr;
  self->blocks.push_back(std::make_unique<std::byte[]>(size));
  return self->blocks.back().get();
}

// Nothing to free here: `blocks` owns the memory until the allocator is destroyed.
void test_release(void*, void*) {}

catalog::PortDescriptor port(const std::string& key) {
  catalog::PortDescriptor descriptor;
  descriptor.iri = key;
  descriptor.key = key;
  return descriptor;
}

}  // namespace

TestAllocator::TestAllocator() { allocator = PayloadAllocator{test_alloc, test_release, this}; }

NodeBuilder::NodeBuilder(std::string id, std::string_view step_local) {
  node.id = std::move(id);
  node.step_iri = document::vocabulary_iri(step_local);
  node.builtin_kind = plan::kBuiltinStep;
  descriptor->iri = node.step_iri;
  node.descriptor = descriptor;
}

NodeBuilder& NodeBuilder::param(const std::string& key, const std::string& text,
                                std::int32_t kind) {
  catalog::ParameterDescriptor descriptor;
  descriptor.key = key;
  this->descriptor->parameters.push_back(descriptor);
  // A deque does not move its elements on emplace_back, so payloads that already point into
  // earlier texts stay valid.
  const std::string& stored = texts.emplace_back(text);
  node.values.push_back(text_payload(stored, kind));
  return *this;
}

NodeBuilder& NodeBuilder::declared_only(const std::string& key) {
  catalog::ParameterDescriptor descriptor;
  descriptor.key = key;
  // Values pair with parameters by position, so a later param() would put its value at this
  // parameter's index.
  this->descriptor->parameters.push_back(descriptor);
  return *this;
}

NodeBuilder& NodeBuilder::input(const std::string& key) {
  this->descriptor->inputs.push_back(port(key));
  return *this;
}

NodeBuilder& NodeBuilder::output(const std::string& key) {
  this->descriptor->outputs.push_back(port(key));
  return *this;
}

Payload text_payload(const std::string& text, std::int32_t kind) {
  return Payload{kind, 0, text.empty() ? nullptr : text.data(), text.size()};
}

std::string written_text(const Payload& payload) {
  if (payload.data == nullptr) return {};
  return std::string(static_cast<const char*>(payload.data), payload.size);
}

std::vector<std::string> messages_of(const DiagnosticList& list) {
  std::vector<std::string> messages;
  for (std::uint64_t i = 0; i < list.count; ++i)
    messages.emplace_back(list.items[i].message != nullptr ? list.items[i].message : "(null)");
  return messages;
}

// name_ is declared before saved_, so it is ready when the old value is read, and that read comes
// before the overwrite.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), saved_(platform::get_env(name_)) {
  platform::set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { platform::set_env(name_, saved_); }

}  // namespace qv::test
