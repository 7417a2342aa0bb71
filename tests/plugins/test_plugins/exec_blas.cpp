// A step that computes with OpenBLAS and records the thread count the running
// library has during the call, to the file named by QV_EXEC_RECORD.

#include <cblas.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec_blas_sig.h"
#include "qv/step_plugin.h"

namespace {

std::int32_t product(qv::StepContext* context, const qv::Payload*, std::uint64_t,
                     const qv::Payload*, std::uint64_t, qv::Payload* outputs, std::uint64_t) {
  const double x[3] = {1, 2, 3}, y[3] = {4, 5, 6};
  auto* result = static_cast<double*>(context->allocator->alloc(8, context->allocator->user));
  *result = cblas_ddot(3, x, 1, y, 1);
  outputs[qv_sig::Product::O_out] = qv::Payload{QV_STORAGE_F64, 0, result, 8};
  if (const char* path = std::getenv("QV_EXEC_RECORD")) {
    if (std::FILE* file = std::fopen(path, "ab")) {
      std::fprintf(file, "blas threads=%d granted=%u dot=%g\n", openblas_get_num_threads(),
                   context->thread_info->threads, *result);
      std::fclose(file);
    }
  }
  return 0;
}

const char* const kSteps[] = {qv_generated::kProductIri};

}  // namespace

// The engine's test reads the library's own count before and after a run.
QV_PLUGIN_EXPORT int exec_blas_threads() { return openblas_get_num_threads(); }

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 1;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* iri, qv::StepVTable* out) {
  if (std::strcmp(iri, qv_generated::kProductIri) != 0) return 1;
  *out = qv::StepVTable{nullptr, qv_generated::kProductSigHash, product, nullptr};
  return 0;
}
