#pragma once

// Metrics in Prometheus's text exposition format (version 0.0.4): families of
// samples, each family with its HELP and TYPE lines, no timestamps.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::service {

// The content type a scrape is answered with.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  std::string suffix;  // appended to the family name: "_bucket", "_sum", "_count"; usually empty
  Labels labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string type;  // "counter", "gauge", "histogram"
  std::string help;
  std::vector<Sample> samples;
};

// A value as the format writes it: integers without exponent or fraction,
// "+Inf", "-Inf", "NaN".
[[nodiscard]] std::string metric_value_text(double value);

// A label value with '\\', '"' and line feeds escaped.
[[nodiscard]] std::string escape_label_value(std::string_view value);

// The families in the given order, each followed by its samples.
[[nodiscard]] std::string render_metrics(const std::vector<MetricFamily>& families);

}  // namespace qv::service
