#pragma once

// The text of the signature header.

#include <string>
#include <string_view>
#include <vector>

#include "header_generator/header_model.h"

namespace qv::siggen {

// The body of a C++ string literal holding these bytes: quote and backslash
// escaped, control bytes as three-digit octal escapes (which cannot run into
// the characters after them), and "??" broken up so no trigraph forms.
// Other bytes, UTF-8 included, are written as they are.
[[nodiscard]] std::string escape_cpp_string(std::string_view text);

// The whole header, lines ended by "\n", for entries in the order given.
[[nodiscard]] std::string render_header(const std::vector<StepEntry>& entries);

}  // namespace qv::siggen
