/*
 * Moves values across the plugin boundary. The numeric readers check kind, pointer and size before
 * they touch any bytes, and their errors leave out the step's name, which the calling step puts in
 * front before printing. The typed writers all end in write_payload, which takes its block from
 * allocate, so a missing allocator and a refused allocation both reach the step as false.
 */
#include "payload_io.h"

#include <cstdio>
#include <cstring>

namespace qv::steps {

// The number follows the name in each case, so a kind the switch does not list can still be
// identified behind "unknown".
std::string kind_name(std::int32_t kind) {
  const char* name = "unknown";
  switch (kind) {
    case QV_STORAGE_NONE:
      name = "nothing";
      break;
    case QV_STORAGE_BOOL:
      name = "BOOL";
      break;
    case QV_STORAGE_I64:
      name = "I64";
      break;
    case QV_STORAGE_F64:
      name = "F64";
      break;
    case QV_STORAGE_STRING:
      name = "STRING";
      break;
    case QV_STORAGE_JSON:
      name = "JSON";
      break;
    case QV_STORAGE_VECTOR_F64:
      name = "VECTOR_F64";
      break;
  }
  return std::string(name) + " (kind " + std::to_string(kind) + ")";
}

// The view points into the payload's own bytes, is not null-terminated and must not outlive them.
// The storage kind is not looked at, so a caller that cares tests it first.
std::string_view payload_text(const Payload& payload) {
  if (payload.data == nullptr || payload.size == 0) return {};
  return {static_cast<const char*>(payload.data), static_cast<std::size_t>(payload.size)};
}

std::expected<double, std::string> payload_f64(const Payload& payload) {
  // A size above 8 is accepted and only the first 8 bytes are read; a smaller one would let the
  // copy run past the end.
  if (payload.storage_kind != QV_STORAGE_F64 || payload.data == nullptr || payload.size < 8)
    return std::unexpected("expected a double, F64 (kind 4), got " +
                           kind_name(payload.storage_kind) + " of " + std::to_string(payload.size) +
                           " bytes");
  double value = 0;
  // Copied bytewise because the payload's address need not be aligned for a double.
  std::memcpy(&value, payload.data, sizeof value);
  return value;
}

std::expected<std::int64_t, std::string> payload_i64(const Payload& payload) {
  // Kinds are not converted into each other: an F64 holding 3.0 is refused here.
  if (payload.storage_kind != QV_STORAGE_I64 || payload.data == nullptr || payload.size < 8)
    return std::unexpected("expected an integer, I64 (kind 3), got " +
                           kind_name(payload.storage_kind) + " of " + std::to_string(payload.size) +
                           " bytes");
  std::int64_t value = 0;
  std::memcpy(&value, payload.data, sizeof value);
  return value;
}

void* allocate(StepContext* context, std::uint64_t size) {
  if (context == nullptr || context->allocator == nullptr || context->allocator->alloc == nullptr)
    return nullptr;
  return context->allocator->alloc(size, context->allocator->user);
}

bool write_payload(StepContext* context, Payload& slot, std::int32_t kind, const void* bytes,
                   std::uint64_t size) {
  // Kind and size are set before the allocation and the pointer last, so after a failure the slot
  // has a size but null data; callers must go by the result.
  slot.storage_kind = kind;
  slot.size = size;
  slot.data = nullptr;
  // An empty text needs no block: it succeeds with null data, which payload_text reads back as
  // empty.
  if (size == 0) return true;
  void* block = allocate(context, size);
  if (block == nullptr) return false;
  std::memcpy(block, bytes, static_cast<std::size_t>(size));
  slot.data = block;
  return true;
}

bool write_f64(StepContext* context, Payload& slot, double value) {
  return write_payload(context, slot, QV_STORAGE_F64, &value, sizeof value);
}

bool write_bool(StepContext* context, Payload& slot, bool value) {
  const unsigned char byte = value ? 1 : 0;
  return write_payload(context, slot, QV_STORAGE_BOOL, &byte, 1);
}

bool write_json(StepContext* context, Payload& slot, std::string_view text) {
  return write_payload(context, slot, QV_STORAGE_JSON, text.data(), text.size());
}

std::int32_t report_failure(const std::string& line) { return report_failure(line.c_str()); }

// Takes a plain C string and is noexcept, so the handlers in call_guarded can use it without
// building a std::string.
std::int32_t report_failure(const char* line) noexcept {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
  return 1;
}

}  // namespace qv::steps
