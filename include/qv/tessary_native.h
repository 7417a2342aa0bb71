/* qv_tessary_native: the tessary measurement store.
 *
 * Contract for callers:
 * - qv_tessary_write_demo_measurements_run writes one batch of
 *   measurements (a JSON text) as one Parquet file under the workspace:
 *   <workspace_root>/<pipeline_id>/date=YYYY-MM-DD/part-<UTC time>-<sequence>.parquet
 *   The file appears whole under its final name or not at all.
 * - The data text is a JSON object (each member becomes one row) or an array of
 *   such objects. Anything else is refused and nothing is written. An object or
 *   array with no members succeeds with rows_written 0 and writes no file.
 * - request->pipeline_id must be one safe, non-empty, UTF-8 path segment (no
 *   '/', '\\', control bytes, not "." or ".."); request->layout_version must be
 *   TESSARY_LAYOUT_VERSION and request->flags 0. Other values are refused.
 * - The library clears *result itself before it fills it; the caller need not.
 *   Every text the library writes into it ends with a zero byte inside its
 *   buffer; long texts are cut (ending in "...").
 * - Returns non-zero on success (status, rows_written, written_path filled) and
 *   0 on failure (error filled when result is not null). Nothing is thrown.
 * - The library keeps no pointer past the call. Any thread may call it, also
 *   several at once.
 */
#ifndef QV_TESSARY_NATIVE_H
#define QV_TESSARY_NATIVE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(QV_TESSARY_NATIVE_BUILDING)
#define QV_TESSARY_API __declspec(dllexport)
#else
#define QV_TESSARY_API __declspec(dllimport)
#endif
#else
#define QV_TESSARY_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARY_LAYOUT_VERSION 20
#define TESSARY_TEXT_CAPACITY 1024

typedef struct TessaryWriteRequest {
  const char* workspace_root; /* directory of the store; created when missing */
  const char* pipeline_id;    /* directory name of the pipeline; never NULL or empty */
  const char* pipeline_label; /* may be NULL: the label column is then null */
  int32_t layout_version;     /* TESSARY_LAYOUT_VERSION */
  int32_t flags;              /* 0; no flags are defined */
} TessaryWriteRequest;

typedef struct TessaryWriteResult {
  uint64_t rows_written;                     /* rows in the file written, 0 when none */
  char written_path[TESSARY_TEXT_CAPACITY];  /* the file written; empty when none or too long */
  char reserved_text[TESSARY_TEXT_CAPACITY]; /* left empty */
  char status[TESSARY_TEXT_CAPACITY];        /* after success: what was written */
  char error[TESSARY_TEXT_CAPACITY];         /* after failure: what went wrong, and where */
} TessaryWriteResult;

/* Writes the measurements in data (zero-terminated JSON text) as described above. */
QV_TESSARY_API int32_t qv_tessary_write_demo_measurements_run(const TessaryWriteRequest* request,
                                                              const char* data,
                                                              TessaryWriteResult* result);

/* Whether a write would accept pipeline_id (zero-terminated) as request->pipeline_id,
 * so that a caller can refuse an id before it writes anything. Returns non-zero when
 * it would; otherwise 0, with the reason in message (ending with a zero byte inside
 * it, cut to fit) when message is not NULL and capacity is not 0. Any thread. */
QV_TESSARY_API int32_t qv_tessary_check_pipeline_id(const char* pipeline_id, char* message,
                                                    size_t capacity);

#ifdef __cplusplus
}
#endif

/* The layout is shared with callers built by other compilers: pin it. */
#ifdef __cplusplus
#define QV_TESSARY_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define QV_TESSARY_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
QV_TESSARY_STATIC_ASSERT(sizeof(TessaryWriteRequest) == 32, "TessaryWriteRequest is 32 bytes");
QV_TESSARY_STATIC_ASSERT(offsetof(TessaryWriteRequest, pipeline_id) == 8, "pipeline_id at 8");
QV_TESSARY_STATIC_ASSERT(offsetof(TessaryWriteRequest, pipeline_label) == 16,
                         "pipeline_label at 16");
QV_TESSARY_STATIC_ASSERT(offsetof(TessaryWriteRequest, layout_version) == 24,
                         "layout_version at 24");
QV_TESSARY_STATIC_ASSERT(offsetof(TessaryWriteRequest, flags) == 28, "flags at 28");
#endif
QV_TESSARY_STATIC_ASSERT(sizeof(TessaryWriteResult) == 8 + 4 * 1024,
                         "TessaryWriteResult is 8 + 4 * 1024 bytes");
QV_TESSARY_STATIC_ASSERT(offsetof(TessaryWriteResult, written_path) == 8, "written_path at 8");
QV_TESSARY_STATIC_ASSERT(offsetof(TessaryWriteResult, reserved_text) == 1032,
                         "reserved_text at 1032");
QV_TESSARY_STATIC_ASSERT(offsetof(TessaryWriteResult, status) == 2056, "status at 2056");
QV_TESSARY_STATIC_ASSERT(offsetof(TessaryWriteResult, error) == 3080, "error at 3080");

#undef QV_TESSARY_STATIC_ASSERT

#endif /* QV_TESSARY_NATIVE_H */
