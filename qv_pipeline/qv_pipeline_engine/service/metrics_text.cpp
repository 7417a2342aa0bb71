/*
 * Builds the exposition text by appending family after family to one string, in the order given,
 * with label values and HELP texts escaped on the way so that none can break a line.
 */
#include "service/metrics_text.h"

#include <charconv>
#include <cmath>

namespace qv::service {
namespace {

// Double quotes stay as they are, unlike in label values, because HELP text is not quoted.
std::string escape_help(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void append_sample(std::string& out, const std::string& name, const Sample& sample) {
  out += name;
  out += sample.suffix;
  if (!sample.labels.empty()) {
    out += '{';
    for (std::size_t i = 0; i < sample.labels.size(); ++i) {
      if (i > 0) out += ',';
      out += sample.labels[i].first;
      out += "=\"";
      out += escape_label_value(sample.labels[i].second);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += metric_value_text(sample.value);
  out += '\n';
}

}  // namespace

std::string metric_value_text(double value) {
  // NaN and the infinities come first, since std::to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Counters reach 2^53 only after centuries of increments; below that a
  // whole number is written exactly as one.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
    return std::to_string(static_cast<long long>(value));
  // to_chars gives the shortest text that reads back as the same double, such as "0.0025"; 32
  // bytes hold the longest.
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// A family without samples still gets its HELP and TYPE lines.
std::string render_metrics(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& family : families) {
    out += "# HELP " + family.name + ' ' + escape_help(family.help) + '\n';
    out += "# TYPE " + family.name + ' ' + family.type + '\n';
    for (const Sample& sample : family.samples) append_sample(out, family.name, sample);
  }
  return out;
}

}  // namespace qv::service
