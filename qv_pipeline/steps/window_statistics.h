#pragma once

// Statistics of a window of doubles.

#include <cstdint>
#include <span>
#include <string>

namespace qv::steps {

// NaN values are skipped and counted in `nan_count`; `count` counts the
// others. Infinities take part: they reach mean, min and max and make stddev
// NaN. stddev is the population standard deviation (the window is the whole
// set being described). Without any number, mean, min, max and stddev are NaN.
struct WindowStatistics {
  std::uint64_t count = 0;
  std::uint64_t nan_count = 0;
  double mean = 0;
  double min = 0;
  double max = 0;
  double stddev = 0;
};

[[nodiscard]] WindowStatistics compute_window_statistics(std::span<const double> values);

// {"count":..,"nan_count":..,"mean":..,"min":..,"max":..,"stddev":..}; JSON has
// no NaN or infinity, so those are written as null.
[[nodiscard]] std::string statistics_json(const WindowStatistics& stats);

}  // namespace qv::steps
