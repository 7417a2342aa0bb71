#include "builtins/quote_argument.h"

#include "platform/platform.h"

namespace qv::builtins {

// The platform layer builds Windows command lines with the same quoting.
std::string quote_argument(std::string_view text) { return platform::quote_argument(text); }

}  // namespace qv::builtins
