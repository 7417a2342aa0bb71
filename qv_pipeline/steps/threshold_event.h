#pragma once

// The threshold check's comparison and the event it reports.

#include <optional>
#include <string>
#include <string_view>

namespace qv::steps {

enum class ThresholdDirection { kAbove, kBelow };

// "above" or "below"; anything else is nullopt.
[[nodiscard]] std::optional<ThresholdDirection> parse_direction(std::string_view text);

// Strict comparison: a value equal to the threshold, or NaN, does not exceed it.
[[nodiscard]] bool threshold_exceeded(double value, double threshold, ThresholdDirection direction);

// {"value":..,"threshold":..,"direction":"above"|"below","exceeded":..}; a
// non-finite value is written as null.
[[nodiscard]] std::string threshold_event_json(double value, double threshold,
                                               ThresholdDirection direction, bool exceeded);

}  // namespace qv::steps
