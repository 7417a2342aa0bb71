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

struct WriteOptions {
  bool merge = true;  // keep the partition's file count small after writing
};

// The same call with a given run time (microseconds, UTC) instead of now:
// for benchmarks that generate a day of calls, and for tests.
[[nodiscard]] std::int32_t write_measurements_at(const TessaryWriteRequest* request,
                                                 const char* data, TessaryWriteResult* result,
                                                 std::int64_t run_time_micros,
                                                 const WriteOptions& options) noexcept;

}  // namespace qv::tessary
