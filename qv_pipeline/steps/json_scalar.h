#pragma once

// Picking one numeric value out of a JSON object such as the OPC UA reader's
// output: {"temp": {"value": 21.5, "statusCode": "Good", ...}}.

#include <expected>
#include <string>
#include <string_view>

namespace qv::steps {

// The double held by `member` of the JSON object `text` (the only member when
// `member` is empty). An object member contributes its "value", and fails
// when its "statusCode" is Bad; booleans give 1 or 0; the texts NaN, Infinity
// and -Infinity (how the reader writes non-finite doubles) give those values,
// and so does the decimal text of a member whose "dataType" is Int64 or
// UInt64 (how the reader writes those beyond 2^53), rounded to the nearest
// double.
// The error is the complete line the step prints. Never throws.
[[nodiscard]] std::expected<double, std::string> extract_json_scalar(std::string_view text,
                                                                     std::string_view member);

}  // namespace qv::steps
