// The shared library's one export; everything else is internal to it.

#include "qv/tessary_native.h"

#include "tessary_native/store_run.h"

extern "C" QV_TESSARY_API int32_t qv_tessary_write_demo_measurements_run(
    const TessaryWriteRequest* request, const char* data, TessaryWriteResult* result) {
  return qv::tessary::write_measurements_run(request, data, result);
}
