// The shared library's exports; everything else is internal to it.

#include "qv/tessary_native.h"

#include "tessary_native/result_text.h"
#include "tessary_native/store_paths.h"
#include "tessary_native/store_run.h"

extern "C" QV_TESSARY_API int32_t qv_tessary_write_demo_measurements_run(
    const TessaryWriteRequest* request, const char* data, TessaryWriteResult* result) {
  return qv::tessary::write_measurements_run(request, data, result);
}

extern "C" QV_TESSARY_API int32_t qv_tessary_check_pipeline_id(const char* pipeline_id,
                                                               char* message, size_t capacity) {
  if (pipeline_id == nullptr) {
    qv::tessary::copy_text(message, capacity, "pipeline id is missing");
    return 0;
  }
  // The reason is the one a write would report; only building it can throw.
  try {
    auto checked = qv::tessary::check_pipeline_id(pipeline_id);
    if (checked) return 1;
    qv::tessary::copy_text(message, capacity, checked.error());
  } catch (...) {
    qv::tessary::copy_text(message, capacity, "out of memory");
  }
  return 0;
}
