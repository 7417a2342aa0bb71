/* The binary interface between the qv pipeline engine and step plugin
 * libraries. A C header that C++ also reads: plugins may be written in either
 * language, with any compiler, and still match the engine byte for byte.
 *
 * What a plugin library provides
 *   Two exports, declared below with their exact prototypes; define them with
 *   QV_PLUGIN_EXPORT so a wrong signature fails to compile:
 *     QV_PLUGIN_EXPORT uint64_t qv_list_steps(const char* const** out);
 *     QV_PLUGIN_EXPORT int32_t qv_resolve_step(const char* step_iri, QvStepVTable* out);
 *   qv_list_steps stores an array of step IRIs in *out and returns its length;
 *   null entries are skipped and the engine copies the strings at once.
 *   qv_resolve_step fills the vtable of one listed step and returns 0, any
 *   other status meaning "cannot provide it". The vtable arrives zero-filled,
 *   so a plugin sets only the fields it uses. `sig` is the step's signature
 *   hash as qv_siggen wrote it into the plugin's header; the engine refuses
 *   the step when it differs from the catalog's. `sig` and the entry points
 *   must stay valid while the library is loaded.
 *
 * Threads
 *   `validate` runs on the scheduling thread, one node after the other,
 *   before every iteration. `call` runs on worker threads, and several nodes
 *   using the same step may run at once: entry points must be re-entrant.
 *   `alloc` may be called from any thread at any time during `call` and
 *   `validate`.
 *
 * Errors
 *   Nothing may throw (or longjmp) across this boundary; report failure
 *   through the status. `call` and `validate` return 0 for success. Status 2
 *   (QV_STATUS_NO_OUTPUT_YET) from `call` means "no output yet, end this
 *   iteration early" for the window buffer step (the whole IRI
 *   "https://w3id.org/qv/qv#basic-signal/FifoWindowBufferStep") and for a step whose extension
 *   declares QV_STEP_MAY_HAVE_NO_OUTPUT; for every other step 2 fails the
 *   iteration like any non-zero status.
 *
 * Extensions (optional; a plugin that leaves `reserved` null works as before)
 *   `reserved` may point to a QvStepExtension that lives while the library is
 *   loaded. Through it a step
 *   - keeps state of its own per node: `create_state` runs on the scheduling
 *     thread before the node's first call, with the node's id and parameters;
 *     every `call` of that node finds the state in its QvCallFrame;
 *     `destroy_state` runs once when the run ends (or the plan goes);
 *   - declares that `call` may answer QV_STATUS_NO_OUTPUT_YET: the node
 *     counts as finished, nothing is delivered, the nodes after it do not run
 *     and the iteration still succeeds;
 *   - says why it failed: a `call` that returns a failure status may set
 *     `failure` in its QvCallFrame, and the iteration's message becomes
 *     "Execution failed for node <id>: <failure>".
 *   The frame is reached from `call`'s context with qv_call_frame(); it is
 *   there only for steps with an extension. A node is called by one thread at
 *   a time, so its state needs no lock of its own.
 *
 * Memory
 *   Parameters are read-only and live as long as the plan. Inputs are
 *   read-only, may be shared with other consumers, and live until the
 *   iteration ends. Output bytes must come from `alloc` (or from memory the
 *   plugin keeps longer); they live until the next iteration starts, when
 *   the engine frees every block in one sweep. `release` does nothing.
 *
 * Diagnostics
 *   `validate` reports problems by appending entries to its DiagnosticList,
 *   the way qv_append_diagnostic below does: when count equals capacity, grow
 *   to 4 entries (from 0) or twice the capacity, with the array taken from
 *   the list's allocator and the old entries copied over; the message is
 *   copied with the same allocator. Only entries with severity
 *   QV_DIAGNOSTIC_ERROR fail the iteration; the engine reads `items` and
 *   `count` only.
 *
 * Needs C11 or C++17; defined for 64-bit targets. */

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifdef __cplusplus
/* C++ callers also get the std:: spellings of the integer types. */
#include <cstddef>
#include <cstdint>
#endif

#if defined(_WIN32)
#define QV_CALL __cdecl
#define QV_PLUGIN_API __declspec(dllexport)
#else
#define QV_CALL
#define QV_PLUGIN_API __attribute__((visibility("default")))
#endif

/* Defines an export of a plugin: unmangled and visible. */
#ifdef __cplusplus
#define QV_PLUGIN_EXPORT extern "C" QV_PLUGIN_API
#define QV_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define QV_PLUGIN_EXPORT QV_PLUGIN_API
#define QV_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How the bytes of a payload are to be read. Value 1 is not assigned. */
#ifdef __cplusplus
enum QvStorageKind : int32_t {
#else
enum QvStorageKind {
#endif
  QV_STORAGE_NONE = 0,
  QV_STORAGE_BOOL = 2,      /* one byte, 0 = false */
  QV_STORAGE_I64 = 3,       /* signed 64-bit integer */
  QV_STORAGE_F64 = 4,       /* IEEE-754 double */
  QV_STORAGE_STRING = 5,    /* UTF-8 text, no terminating NUL */
  QV_STORAGE_JSON = 6,      /* compact JSON text, no terminating NUL */
  QV_STORAGE_VECTOR_F64 = 7 /* layout agreed among plugins; the engine never reads it */
};
#ifndef __cplusplus
typedef enum QvStorageKind QvStorageKind;
#endif

/* The one diagnostic severity the engine acts on. */
#define QV_DIAGNOSTIC_ERROR 2

#define QV_LIST_STEPS_EXPORT "qv_list_steps"
#define QV_RESOLVE_STEP_EXPORT "qv_resolve_step"

/* One value on a parameter or port. An absent value is all zero. */
typedef struct QvPayload {
  int32_t storage_kind; /* a QvStorageKind */
  uint32_t padding;
  const void* data;
  uint64_t size; /* bytes at data */
} QvPayload;

typedef void*(QV_CALL* QvAllocFn)(uint64_t size, void* user);
typedef void(QV_CALL* QvReleaseFn)(void* block, void* user);

/* Memory for outputs and diagnostics. `alloc` returns null for size 0 or
 * when memory is exhausted; blocks are valid until the next iteration
 * begins. Pass `user` back as the last argument. */
typedef struct QvPayloadAllocator {
  QvAllocFn alloc;
  QvReleaseFn release; /* does nothing: blocks are freed in bulk */
  void* user;
} QvPayloadAllocator;

/* Handed to `call` only, private to that call: how many threads the step
 * may use. */
typedef struct QvStepThreadInfo {
  uint32_t version;       /* always 1 */
  uint32_t deterministic; /* 1 when reproducible results are requested */
  uint32_t threads;       /* at least 1 */
  uint32_t reserved;      /* always 0 */
} QvStepThreadInfo;

typedef struct QvStepContext {
  QvPayloadAllocator* allocator;
  QvStepThreadInfo* thread_info; /* null during validate */
} QvStepContext;

typedef struct QvDiagnostic {
  int32_t severity; /* QV_DIAGNOSTIC_ERROR; other values are not acted on */
  uint32_t padding;
  const char* message; /* NUL-terminated, may be null */
  void* reserved0;
  void* reserved1;
} QvDiagnostic;

/* Filled by `validate`; arrives empty (null items, count and capacity 0). */
typedef struct QvDiagnosticList {
  QvDiagnostic* items;
  uint64_t count;
  uint64_t capacity;
  QvPayloadAllocator* allocator;
} QvDiagnosticList;

/* Executes the step once. Parameters, inputs and outputs each come in the
 * sorted key order that the generated header's index constants name;
 * outputs arrive zero-filled. Returns 0 on success. */
typedef int32_t(QV_CALL* QvStepCallFn)(QvStepContext* context, const QvPayload* parameters,
                                       uint64_t parameter_count, const QvPayload* inputs,
                                       uint64_t input_count, QvPayload* outputs,
                                       uint64_t output_count);

/* Checks a node before an iteration; inputs are all-zero payloads. Returns
 * 0 and reports problems as diagnostics of severity QV_DIAGNOSTIC_ERROR. */
typedef int32_t(QV_CALL* QvStepValidateFn)(QvStepContext* context, const QvPayload* parameters,
                                           uint64_t parameter_count, const QvPayload* inputs,
                                           uint64_t input_count, QvDiagnosticList* diagnostics);

/* Entry points of one step, filled by qv_resolve_step. */
typedef struct QvStepVTable {
  void* reserved;  /* null, or a const QvStepExtension* (see below) */
  const char* sig; /* signature hash the plugin was built against */
  QvStepCallFn call;
  QvStepValidateFn validate; /* may be null: the node is not validated */
} QvStepVTable;

/* The status of a call that has no output yet (see Extensions). */
#define QV_STATUS_NO_OUTPUT_YET 2

/* The extension record's version this header describes. */
#define QV_STEP_EXTENSION_VERSION 1

/* QvStepExtension.flags: `call` may return QV_STATUS_NO_OUTPUT_YET. */
#define QV_STEP_MAY_HAVE_NO_OUTPUT 1u

/* Makes the node's state in *state (null is a valid state). Returns 0, or a
 * failure status with a reason in *failure (NUL-terminated, valid until the
 * function returns at least; may stay null): the iteration then fails with
 * "Execution failed for node <id>: <failure>" and the next one tries again.
 * `parameters` stay valid, unchanged, for the state's whole life. */
typedef int32_t(QV_CALL* QvCreateStateFn)(const char* node_id, const QvPayload* parameters,
                                          uint64_t parameter_count, void** state,
                                          const char** failure);
/* Frees a state that create_state made; called once per state. */
typedef void(QV_CALL* QvDestroyStateFn)(void* state);

/* What `reserved` points to. A plugin sets `size` to sizeof(QvStepExtension)
 * and `version` to QV_STEP_EXTENSION_VERSION, so that a later engine knows
 * which fields it was built with; the engine refuses a record smaller than
 * version 1's. */
typedef struct QvStepExtension {
  uint32_t size;
  uint32_t version;
  uint64_t flags;                 /* QV_STEP_MAY_HAVE_NO_OUTPUT, or 0 */
  QvCreateStateFn create_state;   /* may be null: the node has no state */
  QvDestroyStateFn destroy_state; /* may be null: nothing to free */
} QvStepExtension;

/* What the context of `call` is the first member of, for a step with an
 * extension. `size` and `version` are the engine's, for fields added later. */
typedef struct QvCallFrame {
  QvStepContext context;
  uint32_t size;
  uint32_t version;
  void* state;         /* what create_state made; null without one */
  const char* failure; /* set by a failing call: why (NUL-terminated); the
                          engine copies it when the call returns */
} QvCallFrame;

/* The frame around `call`'s context; only for a step with an extension. */
static inline QvCallFrame* qv_call_frame(QvStepContext* context) {
  return (QvCallFrame*)(void*)context;
}

typedef uint64_t(QV_CALL* QvListStepsFn)(const char* const** out);
typedef int32_t(QV_CALL* QvResolveStepFn)(const char* step_iri, QvStepVTable* out);

QV_PLUGIN_API uint64_t QV_CALL qv_list_steps(const char* const** out);
QV_PLUGIN_API int32_t QV_CALL qv_resolve_step(const char* step_iri, QvStepVTable* out);

/* Appends one diagnostic with a copy of `message` (which may be null), growing
 * the array through the list's allocator. When memory runs out the
 * diagnostic is dropped, or kept with a null message if only the copy
 * failed. */
static inline void qv_append_diagnostic(QvDiagnosticList* list, int32_t severity,
                                        const char* message) {
  QvPayloadAllocator* allocator = list->allocator;
  QvDiagnostic* entry;
  if (list->count == list->capacity) {
    uint64_t capacity = list->capacity == 0 ? 4 : list->capacity * 2;
    QvDiagnostic* items =
        (QvDiagnostic*)allocator->alloc(capacity * sizeof(QvDiagnostic), allocator->user);
    if (items == NULL) return;
    if (list->count > 0) memcpy(items, list->items, (size_t)list->count * sizeof(QvDiagnostic));
    list->items = items;
    list->capacity = capacity;
  }
  entry = &list->items[list->count];
  entry->severity = severity;
  entry->padding = 0;
  entry->message = NULL;
  entry->reserved0 = NULL;
  entry->reserved1 = NULL;
  if (message != NULL) {
    size_t length = strlen(message);
    char* copy = (char*)allocator->alloc((uint64_t)length + 1, allocator->user);
    if (copy != NULL) {
      memcpy(copy, message, length + 1);
      entry->message = copy;
    }
  }
  list->count += 1;
}

QV_STATIC_ASSERT(sizeof(void*) == 8, "the step interface is defined for 64-bit targets");
QV_STATIC_ASSERT(sizeof(enum QvStorageKind) == 4, "storage kinds are 32-bit");
QV_STATIC_ASSERT(sizeof(QvPayload) == 24 && offsetof(QvPayload, data) == 8 &&
                     offsetof(QvPayload, size) == 16,
                 "QvPayload layout");
QV_STATIC_ASSERT(sizeof(QvStepVTable) == 32 && offsetof(QvStepVTable, sig) == 8 &&
                     offsetof(QvStepVTable, call) == 16 && offsetof(QvStepVTable, validate) == 24,
                 "QvStepVTable layout");
QV_STATIC_ASSERT(sizeof(QvStepContext) == 16 && offsetof(QvStepContext, thread_info) == 8,
                 "QvStepContext layout");
QV_STATIC_ASSERT(sizeof(QvPayloadAllocator) == 24 && offsetof(QvPayloadAllocator, release) == 8 &&
                     offsetof(QvPayloadAllocator, user) == 16,
                 "QvPayloadAllocator layout");
QV_STATIC_ASSERT(sizeof(QvStepThreadInfo) == 16 && offsetof(QvStepThreadInfo, threads) == 8,
                 "QvStepThreadInfo layout");
QV_STATIC_ASSERT(sizeof(QvDiagnosticList) == 32 && offsetof(QvDiagnosticList, count) == 8 &&
                     offsetof(QvDiagnosticList, capacity) == 16 &&
                     offsetof(QvDiagnosticList, allocator) == 24,
                 "QvDiagnosticList layout");
QV_STATIC_ASSERT(sizeof(QvDiagnostic) == 32 && offsetof(QvDiagnostic, message) == 8,
                 "QvDiagnostic layout");
QV_STATIC_ASSERT(sizeof(QvStepExtension) == 32 && offsetof(QvStepExtension, flags) == 8 &&
                     offsetof(QvStepExtension, create_state) == 16 &&
                     offsetof(QvStepExtension, destroy_state) == 24,
                 "QvStepExtension layout");
QV_STATIC_ASSERT(sizeof(QvCallFrame) == 40 && offsetof(QvCallFrame, size) == 16 &&
                     offsetof(QvCallFrame, state) == 24 && offsetof(QvCallFrame, failure) == 32,
                 "QvCallFrame layout");

#ifdef __cplusplus
} /* extern "C" */

/* The C++ names the engine uses. */
namespace qv {

using Payload = QvPayload;
using PayloadAllocator = QvPayloadAllocator;
using StepThreadInfo = QvStepThreadInfo;
using StepContext = QvStepContext;
using Diagnostic = QvDiagnostic;
using DiagnosticList = QvDiagnosticList;
using StepVTable = QvStepVTable;
using AllocFn = QvAllocFn;
using ReleaseFn = QvReleaseFn;
using StepCallFn = QvStepCallFn;
using StepValidateFn = QvStepValidateFn;
using ListStepsFn = QvListStepsFn;
using ResolveStepFn = QvResolveStepFn;
using StepExtension = QvStepExtension;
using CallFrame = QvCallFrame;
using CreateStateFn = QvCreateStateFn;
using DestroyStateFn = QvDestroyStateFn;

inline constexpr int32_t kDiagnosticError = QV_DIAGNOSTIC_ERROR;
inline constexpr int32_t kStatusNoOutputYet = QV_STATUS_NO_OUTPUT_YET;
inline constexpr uint32_t kStepExtensionVersion = QV_STEP_EXTENSION_VERSION;
inline constexpr uint64_t kStepMayHaveNoOutput = QV_STEP_MAY_HAVE_NO_OUTPUT;
inline constexpr const char* kListStepsExport = QV_LIST_STEPS_EXPORT;
inline constexpr const char* kResolveStepExport = QV_RESOLVE_STEP_EXPORT;

// For a step with an extension: the node's state as the type create_state
// made, inside `call`.
template <typename State>
State* node_state(StepContext* context) {
  return static_cast<State*>(qv_call_frame(context)->state);
}

// For a step with an extension: why this call fails, for the iteration's
// message. The text must outlive the call: a literal, or memory from `alloc`.
inline void set_failure(StepContext* context, const char* text) {
  qv_call_frame(context)->failure = text;
}

// The value of `reserved` that points to the step's extension record.
inline void* extension_record(const StepExtension& extension) {
  return const_cast<StepExtension*>(&extension);
}

}  // namespace qv
#endif
