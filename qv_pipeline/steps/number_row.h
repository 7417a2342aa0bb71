#pragma once

// The number-to-row step's conversion: a number as the JSON object whose
// members the tessary store writes as rows.

#include <expected>
#include <string>
#include <string_view>

#include "qv/step_plugin.h"

namespace qv::steps {

// {name: value} for an F64, I64 or BOOL payload; {name[0]: v0, ...} for a
// VECTOR_F64 payload (doubles, `size` in bytes). Non-finite doubles become
// the texts "NaN", "Infinity" and "-Infinity". The error names what arrived
// instead: another kind, an empty vector, a size that is no whole number of
// doubles.
[[nodiscard]] std::expected<std::string, std::string> number_row_json(const Payload& value,
                                                                      std::string_view name);

}  // namespace qv::steps
