#pragma once

// The store's whole write call, behind the exported C function. It lives in
// the static library so tests can run it together with the file seam's test
// hook; the shared library only forwards to it.

#include <cstdint>

#include "qv/tessary_native.h"

namespace qv::tessary {

// Same contract as qv_tessary_write_demo_measurements_run (qv/tessary_native.h).
[[nodiscard]] std::int32_t write_measurements_run(const TessaryWriteRequest* request,
                                                  const char* data,
                                                  TessaryWriteResult* result) noexcept;

}  // namespace qv::tessary
