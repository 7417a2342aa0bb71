/*
 * Hands out blocks that the storage owns until they are all freed together, so a step never frees
 * one itself.
 */
#include "executor/runtime_storage.h"

#include <cstdint>
#include <limits>
#include <new>

namespace qv::executor {
namespace {

void* alloc_block(std::uint64_t size, void* user) noexcept {
  if (user == nullptr || size == 0 || size > std::numeric_limits<std::size_t>::max())
    return nullptr;
  auto& storage = *static_cast<RuntimeStorage*>(user);
  std::unique_ptr<std::byte[]> block(new (std::nothrow) std::byte[static_cast<std::size_t>(size)]);
  if (!block) return nullptr;
  // Taken before the move below, which leaves `block` empty.
  void* address = block.get();
  try {
    std::lock_guard lock(storage.lock);
    storage.blocks.push_back(std::move(block));
  } catch (...) {
    return nullptr;  // the list could not grow; the block goes with `block`
  }
  return address;
}

void release_block(void*, void*) noexcept {}

}  // namespace

void release_all(RuntimeStorage& storage) {
  std::lock_guard lock(storage.lock);
  storage.blocks.clear();
}

PayloadAllocator make_allocator(RuntimeStorage& storage) {
  // The allocator carries the storage's address, so the storage must stay in place and outlive
  // every use of it.
  return PayloadAllocator{alloc_block, release_block, &storage};
}

}  // namespace qv::executor
