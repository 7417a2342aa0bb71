// A plugin linked against an OpenMP runtime that is not the first the engine
// would try (the stand-in under libomp's name), as a plugin built with clang's
// -fopenmp is. Its step writes the thread count its own runtime reports to the
// file named by its "path" parameter: the engine's per-thread count reaches
// it only when the engine drives that runtime.

#include <cstdio>
#include <string>

#include "omp_linked_sig.h"
#include "qv/step_plugin.h"

extern "C" int omp_get_max_threads();

namespace {

std::int32_t report_threads(qv::StepContext*, const qv::Payload* parameters, std::uint64_t,
                            const qv::Payload*, std::uint64_t, qv::Payload*, std::uint64_t) {
  const qv::Payload& path = parameters[qv_sig::ReportThreads::P_path];
  std::string file(static_cast<const char*>(path.data), path.size);
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return 1;
  std::fprintf(out, "omp=%d\n", omp_get_max_threads());
  std::fclose(out);
  return 0;
}

const char* const kSteps[] = {qv_generated::kReportThreadsIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return 1;
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  if (std::string(step_iri) != qv_generated::kReportThreadsIri) return 1;
  *out = qv::StepVTable{nullptr, qv_generated::kReportThreadsSigHash, report_threads, nullptr};
  return 0;
}
