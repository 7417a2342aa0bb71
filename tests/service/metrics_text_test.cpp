// The metrics text as Prometheus reads it, and the listen addresses the
// engine accepts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/metrics_endpoint.h"
#include "service/metrics_text.h"
#include "service/run_metrics.h"

namespace qv::service {
namespace {

TEST(MetricValueText, Cases) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {1e15, "1000000000000000"},
      {0.25, "0.25"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The expected value is text because NaN compares unequal to itself as a double. The cases also
  // fix that 1e15 is written out in digits while 1.5e-7 takes an exponent of at least two digits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(metric_value_text(c.value), c.text);
  }
}

TEST(RenderMetrics, EscapesLabelsAndHelp) {
  const std::vector<MetricFamily> families = {
      {"qv_a_total",
       "counter",
       "Line one\nand a back\\slash.",
       {{"", {{"node", "a\"b\\c\nd"}}, 2}}},
      {"qv_b", "gauge", "No labels.", {{"", {}, 0.5}}},
  };
  // In the output a newline becomes a backslash and an n, and a backslash is doubled. In the label
  // value the quote gets a backslash as well, since a bare one would end the value. Unescaped
  // newlines would split a line of the format in two.
  EXPECT_EQ(render_metrics(families),
            "# HELP qv_a_total Line one\\nand a back\\\\slash.\n"
            "# TYPE qv_a_total counter\n"
            "qv_a_total{node=\"a\\\"b\\\\c\\nd\"} 2\n"
            "# HELP qv_b No labels.\n"
            "# TYPE qv_b gauge\n"
            "qv_b 0.5\n");
}

TEST(RunFigures, IterationsFallIntoTheirBucketsAndRowsOfFailuresEnd) {
  RunFigures figures = make_run_figures(0);
  add_iteration(figures, nullptr, true, 0.001, 100);  // on a bound: that bucket
  add_iteration(figures, nullptr, false, 0.3, 200);   // 0.5
  add_iteration(figures, nullptr, false, 1000, 300);  // beyond every bound: +Inf
  EXPECT_EQ(figures.succeeded, 1u);
  EXPECT_EQ(figures.failed, 2u);
  EXPECT_EQ(figures.failed_in_a_row, 2u);
  // The failures at 200 and 300 leave the time of the last success at 100.
  EXPECT_EQ(figures.last_success_unix, 100);
  // The buckets in the figures hold separate counts, not running sums: 0.001 s falls in the first,
  // 0.3 s in number 8, whose bound is 0.5, and 1000 s in the last.
  EXPECT_EQ(figures.buckets[0], 1u);
  EXPECT_EQ(figures.buckets[8], 1u);
  EXPECT_EQ(figures.buckets.back(), 1u);
  add_iteration(figures, nullptr, true, 0.01, 400);
  EXPECT_EQ(figures.failed_in_a_row, 0u);

  // The rendered buckets are running sums, unlike the stored ones. Of the durations 0.001, 0.01,
  // 0.3 and 1000, one is at most 0.001, three are at most 0.5, and all four count under +Inf,
  // which must equal the count line.
  const std::string text = run_metrics_text(figures, {});
  EXPECT_NE(text.find("qv_iteration_duration_seconds_bucket{le=\"0.001\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("qv_iteration_duration_seconds_bucket{le=\"0.5\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("qv_iteration_duration_seconds_bucket{le=\"+Inf\"} 4\n"), std::string::npos);
  EXPECT_NE(text.find("qv_iteration_duration_seconds_count 4\n"), std::string::npos);
}

TEST(ParseListenAddress, Cases) {
  // Host and port are compared only where ok is true, so refused cases leave them empty. Port 0 is
  // accepted and 65536, one above the largest port, is refused.
  const struct {
    const char* text;
    const char* host;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, true},
      {"0.0.0.0:80", "0.0.0.0", 80, true},
      {"[::1]:9464", "::1", 9464, true},
      {":9464", "127.0.0.1", 9464, true},  // loopback unless a host is named
      {"9464", "127.0.0.1", 9464, true},
      {"localhost:0", "localhost", 0, true},
      {"127.0.0.1:65536", "", 0, false},
      {"127.0.0.1:-1", "", 0, false},
      {"127.0.0.1:", "", 0, false},
      {"127.0.0.1:80x", "", 0, false},
      {"::1:9464", "", 0, false},  // IPv6 needs brackets
      {"", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_listen_address(c.text);
    // This has to be an ASSERT: the lines below read the value or the error according to c.ok, and
    // reading the one that is absent is not allowed.
    ASSERT_EQ(address.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(address->host, c.host);
      EXPECT_EQ(address->port, c.port);
    } else {
      EXPECT_EQ(address.error(),
                std::string("Invalid value for --metrics-listen: '") + c.text + "'");
    }
  }
}

}  // namespace
}  // namespace qv::service
