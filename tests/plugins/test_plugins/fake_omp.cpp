// Stands in for an OpenMP runtime module: the two entry points the engine
// requires, under a test's chosen runtime file name. Not a step plugin.

#include "qv/step_plugin.h"

namespace {
int max_threads = 77;
}

extern "C" {
QV_PLUGIN_API int omp_get_max_threads() { return max_threads; }
QV_PLUGIN_API void omp_set_num_threads(int count) { max_threads = count; }
}
