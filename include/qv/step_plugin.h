#pragma once

// The binary interface between the qv pipeline engine and step plugin
// libraries. Plugins and the engine compile this same header; every record is
// standard-layout with the sizes and offsets checked below, so a plugin built
// with another compiler still matches.

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define QV_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define QV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// How the bytes of a payload are to be read. Value 1 is not assigned.
enum QvStorageKind : std::int32_t {
  QV_STORAGE_NONE = 0,
  QV_STORAGE_BOOL = 2,        // one byte, 0 = false
  QV_STORAGE_I64 = 3,         // signed 64-bit integer
  QV_STORAGE_F64 = 4,         // IEEE-754 double
  QV_STORAGE_STRING = 5,      // UTF-8 text, no terminating NUL
  QV_STORAGE_JSON = 6,        // compact JSON text, no terminating NUL
  QV_STORAGE_VECTOR_F64 = 7,  // layout agreed among plugins; the engine never reads it
};

namespace qv {

// One value on a parameter or port. An absent value is all zero.
struct Payload {
  std::int32_t storage_kind;
  std::uint32_t padding;
  const void* data;
  std::uint64_t size;
};

using AllocFn = void* (*)(std::uint64_t size, void* user);
using ReleaseFn = void (*)(void* block, void* user);

// Memory for outputs and diagnostics; valid until the next iteration begins.
// `release` does nothing: blocks are freed in bulk.
struct PayloadAllocator {
  AllocFn alloc;
  ReleaseFn release;
  void* user;
};

// Handed to `call` only: how many threads the step may use.
struct StepThreadInfo {
  std::uint32_t version;        // always 1
  std::uint32_t deterministic;  // 1 when reproducible results are requested
  std::uint32_t threads;        // at least 1
  std::uint32_t reserved;       // always 0
};

struct StepContext {
  PayloadAllocator* allocator;
  StepThreadInfo* thread_info;  // null during validate
};

constexpr std::int32_t kDiagnosticError = 2;

struct Diagnostic {
  std::int32_t severity;  // 2 = error; other values are not acted on
  std::uint32_t padding;
  const char* message;  // NUL-terminated, may be null
  void* reserved0;
  void* reserved1;
};

// Filled by `validate`; grow `items` through `allocator`.
struct DiagnosticList {
  Diagnostic* items;
  std::uint64_t count;
  std::uint64_t capacity;
  PayloadAllocator* allocator;
};

// Executes the step once; returns 0 on success.
using StepCallFn = std::int32_t (*)(StepContext* context, const Payload* parameters,
                                    std::uint64_t parameter_count, const Payload* inputs,
                                    std::uint64_t input_count, Payload* outputs,
                                    std::uint64_t output_count);

// Checks a node before an iteration; returns 0 and reports problems as
// diagnostics of severity 2.
using StepValidateFn = std::int32_t (*)(StepContext* context, const Payload* parameters,
                                        std::uint64_t parameter_count, const Payload* inputs,
                                        std::uint64_t input_count, DiagnosticList* diagnostics);

// Entry points of one step; `sig` is the signature hash the plugin was built
// against and must stay valid while the library is loaded.
struct StepVTable {
  void* reserved;
  const char* sig;
  StepCallFn call;
  StepValidateFn validate;  // may be null
};

// The two exports of a plugin library:
//   QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out);
//   QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out);
using ListStepsFn = std::uint64_t (*)(const char* const** out);
using ResolveStepFn = std::int32_t (*)(const char* step_iri, StepVTable* out);

inline constexpr const char* kListStepsExport = "qv_list_steps";
inline constexpr const char* kResolveStepExport = "qv_resolve_step";

static_assert(sizeof(void*) == 8, "the step interface is defined for 64-bit targets");
static_assert(sizeof(Payload) == 24 && offsetof(Payload, data) == 8 &&
              offsetof(Payload, size) == 16);
static_assert(sizeof(StepVTable) == 32 && offsetof(StepVTable, sig) == 8 &&
              offsetof(StepVTable, call) == 16 && offsetof(StepVTable, validate) == 24);
static_assert(sizeof(StepContext) == 16 && offsetof(StepContext, thread_info) == 8);
static_assert(sizeof(PayloadAllocator) == 24 && offsetof(PayloadAllocator, release) == 8 &&
              offsetof(PayloadAllocator, user) == 16);
static_assert(sizeof(StepThreadInfo) == 16 && offsetof(StepThreadInfo, threads) == 8);
static_assert(sizeof(DiagnosticList) == 32 && offsetof(DiagnosticList, count) == 8 &&
              offsetof(DiagnosticList, capacity) == 16 &&
              offsetof(DiagnosticList, allocator) == 24);
static_assert(sizeof(Diagnostic) == 32 && offsetof(Diagnostic, message) == 8);

}  // namespace qv
