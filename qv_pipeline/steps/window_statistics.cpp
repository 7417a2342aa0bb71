/*
 * Reduces a window of doubles to its statistics in two passes, the first for counts, sum and
 * extremes, the second for the spread around the finished mean, and renders the result as JSON.
 */
#include "window_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qv::steps {
namespace {

nlohmann::ordered_json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

// For 1, NaN, 3 the count is 2, nan_count 1, mean 2, min 1 and max 3; the squared deviations 1 + 1
// over 2 give a stddev of 1.
WindowStatistics compute_window_statistics(std::span<const double> values) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  WindowStatistics stats;
  double sum = 0;
  // Starting from the opposite infinities lets the first number replace both.
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  bool infinite = false;
  for (double v : values) {
    if (std::isnan(v)) {
      ++stats.nan_count;
      continue;
    }
    ++stats.count;
    sum += v;
    min = std::min(min, v);
    max = std::max(max, v);
    infinite = infinite || std::isinf(v);
  }
  // Without this exit the mean would divide by zero and min and max would keep their starting
  // infinities.
  if (stats.count == 0) {
    stats.mean = stats.min = stats.max = stats.stddev = kNaN;
    return stats;
  }
  stats.mean = sum / static_cast<double>(stats.count);
  stats.min = min;
  stats.max = max;
  if (infinite) {
    stats.stddev = kNaN;
    return stats;
  }
  // Two passes: the squared deviations from the mean lose less precision
  // than the difference of running sums when the values are large.
  double squares = 0;
  for (double v : values) {
    if (std::isnan(v)) continue;
    squares += (v - stats.mean) * (v - stats.mean);
  }
  stats.stddev = std::sqrt(squares / static_cast<double>(stats.count));
  return stats;
}

std::string statistics_json(const WindowStatistics& stats) {
  nlohmann::ordered_json object;
  object["count"] = stats.count;
  object["nan_count"] = stats.nan_count;
  object["mean"] = finite_or_null(stats.mean);
  object["min"] = finite_or_null(stats.min);
  object["max"] = finite_or_null(stats.max);
  object["stddev"] = finite_or_null(stats.stddev);
  return object.dump();
}

}  // namespace qv::steps
