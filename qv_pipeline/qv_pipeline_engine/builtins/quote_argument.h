#pragma once

// Quoting of one argument for a Windows command line, the inverse of the C
// runtime's argument splitting.

#include <string>
#include <string_view>

namespace qv::builtins {

// The text in double quotes, with backslashes doubled where they precede a
// quote or the closing quote and inner quotes escaped. Empty text gives "".
[[nodiscard]] std::string quote_argument(std::string_view text);

}  // namespace qv::builtins
