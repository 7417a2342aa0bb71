/*
 * Refuses an unset variable and any text that parse_bool_word does not read as true.
 */
#include "driver/policy_gate.h"

#include "driver/engine_options.h"

namespace qv::driver {

bool direct_invocation_allowed(const std::optional<std::string>& variable) {
  if (!variable) return false;
  auto word = parse_bool_word(*variable);
  return word.has_value() && *word;
}

}  // namespace qv::driver
