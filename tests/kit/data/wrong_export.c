/* Defines an export with a return type the header does not declare: this
 * must not compile, in C or in C++. */

#include "qv/step_plugin.h"

QV_PLUGIN_EXPORT int32_t qv_list_steps(const char* const** out) {
  (void)out;
  return 0;
}
