/*
 * Supplies the stateless parts of the threshold check: reading the direction word, comparing, and
 * describing the outcome as JSON.
 */
#include "threshold_event.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace qv::steps {

std::optional<ThresholdDirection> parse_direction(std::string_view text) {
  if (text == "above") return ThresholdDirection::kAbove;
  if (text == "below") return ThresholdDirection::kBelow;
  return std::nullopt;
}

bool threshold_exceeded(double value, double threshold, ThresholdDirection direction) {
  return direction == ThresholdDirection::kAbove ? value > threshold : value < threshold;
}

std::string threshold_event_json(double value, double threshold, ThresholdDirection direction,
                                 bool exceeded) {
  // The ordered type keeps insertion order, so the event starts with "value"; plain nlohmann::json
  // would sort the members by name.
  nlohmann::ordered_json event;
  event["value"] = std::isfinite(value) ? nlohmann::ordered_json(value) : nullptr;
  event["threshold"] = threshold;
  event["direction"] = direction == ThresholdDirection::kAbove ? "above" : "below";
  event["exceeded"] = exceeded;
  return event.dump();
}

}  // namespace qv::steps
