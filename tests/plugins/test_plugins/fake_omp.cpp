// Stands in for an OpenMP runtime module: the two entry points the engine
// requires, under a test's chosen runtime file name, and the nesting and
// level calls, whose nesting pair complains on standard error at every call
// as LLVM's runtime does (OpenMP 5 deprecated it). Not a step plugin.

#include <cstdio>

#include "qv/step_plugin.h"

namespace {
int max_threads = 77;
int nested = 0;
int max_active_levels = 4;

void complain(const char* routine) {
  std::fprintf(
      stderr,
      "OMP: Info #276: %s routine deprecated, please use omp_%s_max_active_levels instead.\n",
      routine, routine[4] == 'g' ? "get" : "set");
}
}  // namespace

extern "C" {
QV_PLUGIN_API int omp_get_max_threads() { return max_threads; }
QV_PLUGIN_API void omp_set_num_threads(int count) { max_threads = count; }
QV_PLUGIN_API int omp_get_nested() {
  complain("omp_get_nested");
  return nested;
}
QV_PLUGIN_API void omp_set_nested(int value) {
  complain("omp_set_nested");
  nested = value;
}
QV_PLUGIN_API int omp_get_max_active_levels() { return max_active_levels; }
QV_PLUGIN_API void omp_set_max_active_levels(int value) { max_active_levels = value; }
}
