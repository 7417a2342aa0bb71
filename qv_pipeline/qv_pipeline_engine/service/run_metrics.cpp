/*
 * Accumulates the results of iterations in a RunFigures and turns them into metrics text on
 * request. make_run_figures sizes the node list, add_iteration then adds one iteration at a time,
 * and run_metrics_text only reads the figures. While rendering, it also picks up the built-in
 * steps' shared counters and the process's statistics as they stand at that moment. Node figures
 * and node ids are matched by position alone, so both must keep the same order.
 */
#include "service/run_metrics.h"

#include <algorithm>

#include "builtins/builtin_counters.h"
#include "platform/process_stats.h"
#include "service/metrics_text.h"

namespace qv::service {
namespace {

MetricFamily family(std::string name, std::string type, std::string help) {
  return MetricFamily{std::move(name), std::move(type), std::move(help), {}};
}

MetricFamily single(std::string name, std::string type, std::string help, double value) {
  MetricFamily f = family(std::move(name), std::move(type), std::move(help));
  f.samples.push_back(Sample{"", {}, value});
  return f;
}

// A counter split by result: `succeeded` under success, `failed` under failure.
MetricFamily by_result(std::string name, std::string help, double succeeded, double failed) {
  MetricFamily f = family(std::move(name), "counter", std::move(help));
  f.samples.push_back(Sample{"", {{"result", "success"}}, succeeded});
  f.samples.push_back(Sample{"", {{"result", "failure"}}, failed});
  return f;
}

// Relaxed order is enough for single numbers, but several loads in a row are no common snapshot: a
// counter may move between them. The double is exact up to 2^53.
double load(const std::atomic<std::uint64_t>& counter) {
  return static_cast<double>(counter.load(std::memory_order_relaxed));
}

void add_run_families(std::vector<MetricFamily>& out, const RunFigures& figures) {
  out.push_back(
      by_result("qv_iterations_total", "Plan iterations that ran to their end, by result.",
                static_cast<double>(figures.succeeded), static_cast<double>(figures.failed)));

  MetricFamily duration = family("qv_iteration_duration_seconds", "histogram",
                                 "Time one plan iteration took, validation included.");
  // RunFigures counts each iteration in one bucket only, while the format wants every bucket to
  // include the smaller ones, so the sum is built here. Counts of 2, 0 and 3 in the first three
  // buckets are written as 2, 2 and 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kIterationBuckets.size(); ++i) {
    cumulative += figures.buckets[i];
    duration.samples.push_back(Sample{"_bucket",
                                      {{"le", metric_value_text(kIterationBuckets[i])}},
                                      static_cast<double>(cumulative)});
  }
  // The last slot holds iterations longer than the largest bound. It has no entry in
  // kIterationBuckets, so the loop leaves it out. The total after it serves both "+Inf" and
  // "_count", which must agree in a histogram.
  cumulative += figures.buckets.back();
  duration.samples.push_back(Sample{"_bucket", {{"le", "+Inf"}}, static_cast<double>(cumulative)});
  duration.samples.push_back(Sample{"_sum", {}, figures.duration_sum});
  duration.samples.push_back(Sample{"_count", {}, static_cast<double>(cumulative)});
  out.push_back(std::move(duration));

  out.push_back(single("qv_last_success_timestamp_seconds", "gauge",
                       "When the last successful iteration ended, since the Unix epoch; 0 before "
                       "the first.",
                       figures.last_success_unix));
  out.push_back(single("qv_consecutive_failures", "gauge",
                       "Iterations that failed in a row up to the last one.",
                       static_cast<double>(figures.failed_in_a_row)));
}

void add_node_families(std::vector<MetricFamily>& out, const RunFigures& figures,
                       const std::vector<std::string>& node_ids) {
  MetricFamily runs = family("qv_node_runs_total", "counter", "Runs of each plan node.");
  MetricFamily failures =
      family("qv_node_failures_total", "counter", "Runs of each plan node that failed.");
  MetricFamily seconds =
      family("qv_node_run_seconds_total", "counter", "Time each plan node spent running.");
  // The shorter list decides, so neither index can run past its end; surplus ids or figures are
  // left out.
  const std::size_t count = std::min(node_ids.size(), figures.nodes.size());
  for (std::size_t n = 0; n < count; ++n) {
    const NodeFigures& node = figures.nodes[n];
    const Labels labels{{"node", node_ids[n]}};
    runs.samples.push_back(Sample{"", labels, static_cast<double>(node.runs)});
    failures.samples.push_back(Sample{"", labels, static_cast<double>(node.failures)});
    // Summed as whole nanoseconds and divided only here, so small runs are not lost to rounding:
    // 1,500,000,000 becomes 1.5 seconds.
    seconds.samples.push_back(Sample{"", labels, static_cast<double>(node.run_ns) / 1e9});
  }
  out.push_back(std::move(runs));
  out.push_back(std::move(failures));
  out.push_back(std::move(seconds));
}

void add_builtin_families(std::vector<MetricFamily>& out) {
  const builtins::BuiltinCounters& counters = builtins::builtin_counters();
  const builtins::StoreCounters& store = counters.store;
  // Loaded once and used twice, so that success and failure add up to the calls loaded after it:
  // 10 calls with 3 failed give 7 and 3.
  const double failed_calls = load(store.failed_calls);
  out.push_back(by_result("qv_store_calls_total", "Calls of the store by the sink, by result.",
                          load(store.calls) - failed_calls, failed_calls));
  out.push_back(
      single("qv_store_rows_total", "counter", "Rows the store wrote.", load(store.rows)));
  out.push_back(single("qv_store_written_bytes_total", "counter",
                       "Bytes of the files the store wrote.", load(store.bytes)));
  out.push_back(single("qv_store_partition_files", "gauge",
                       "Files in the partition the store wrote last.",
                       load(store.partition_files)));
  out.push_back(single("qv_store_merges_total", "counter",
                       "Merges of partition files after a write.", load(store.merges)));
  out.push_back(single("qv_store_merged_files_total", "counter", "Files the merges took in.",
                       load(store.merged_files)));
  out.push_back(single("qv_store_merge_failures_total", "counter",
                       "Merges put off by a problem; the rows were stored.",
                       load(store.merge_failures)));

  const builtins::OpcuaCounters& opcua = counters.opcua;
  // Split as for the store calls. The failed attempts below are a separate counter and are not
  // part of this subtraction.
  const double failed_reads = load(opcua.failed_reads);
  out.push_back(by_result("qv_opcua_reads_total", "Reads of the OPC UA reader, by result.",
                          load(opcua.reads) - failed_reads, failed_reads));
  out.push_back(single("qv_opcua_read_failed_attempts_total", "counter",
                       "Attempts of OPC UA reads that failed, retried ones included.",
                       load(opcua.failed_attempts)));
  out.push_back(single("qv_opcua_read_seconds_total", "counter",
                       "Time the OPC UA reads took, every attempt included.",
                       load(opcua.read_ns) / 1e9));
}

void add_process_families(std::vector<MetricFamily>& out) {
  const platform::ProcessStats stats = platform::read_process_stats();
  const auto add = [&out](double value, const char* name, const char* type, const char* help) {
    // A negative figure leaves out its whole family, HELP and TYPE lines included, rather than
    // showing a false value; zero is still written.
    if (value >= 0) out.push_back(single(name, type, help, value));
  };
  add(stats.cpu_seconds, "process_cpu_seconds_total", "counter",
      "Total user and system CPU time spent in seconds.");
  add(stats.resident_bytes, "process_resident_memory_bytes", "gauge",
      "Resident memory size in bytes.");
  add(stats.virtual_bytes, "process_virtual_memory_bytes", "gauge",
      "Virtual memory size in bytes.");
  add(stats.open_descriptors, "process_open_fds", "gauge", "Number of open file descriptors.");
  add(stats.max_descriptors, "process_max_fds", "gauge",
      "Maximum number of open file descriptors.");
  add(stats.start_time_seconds, "process_start_time_seconds", "gauge",
      "Start time of the process since unix epoch in seconds.");
}

}  // namespace

RunFigures make_run_figures(std::size_t node_count) {
  RunFigures figures;
  // The new entries start at zero, so a node that has not run yet already shows up with zero
  // counts.
  figures.nodes.resize(node_count);
  return figures;
}

void add_iteration(RunFigures& figures, const executor::TraceBuffer* recorded, bool ok,
                   double seconds, double now_unix) {
  if (ok) {
    ++figures.succeeded;
    figures.failed_in_a_row = 0;
    // Set on success alone; a failed iteration leaves the earlier time standing, so its age shows
    // how long success has been missing.
    figures.last_success_unix = now_unix;
  } else {
    ++figures.failed;
    ++figures.failed_in_a_row;
  }
  // Finds the first bound not below the duration, so a bound belongs to its own bucket: 0.005 and
  // 0.003 both go to index 2. A duration of 31 passes every bound and gives index 14, the extra
  // "+Inf" slot.
  const auto bucket = std::lower_bound(kIterationBuckets.begin(), kIterationBuckets.end(), seconds);
  ++figures.buckets[static_cast<std::size_t>(bucket - kIterationBuckets.begin())];
  figures.duration_sum += seconds;
  // Without a buffer the iteration still counts in the figures above; only the node figures stay
  // unchanged.
  if (recorded == nullptr) return;
  const executor::TraceBuffer& buffer = *recorded;
  const std::size_t count = std::min(buffer.node_count, figures.nodes.size());
  for (std::size_t n = 0; n < count; ++n) {
    // A node that did not run this time adds neither a run nor time, so an older record is not
    // counted twice.
    if (!executor::ran_in_current_iteration(buffer, n)) continue;
    const executor::NodeRunRecord& run = buffer.nodes[n];
    NodeFigures& node = figures.nodes[n];
    ++node.runs;
    // These two outcomes count as failures; any other outcome adds only to the runs.
    if (run.outcome == executor::RunOutcome::kFailed ||
        run.outcome == executor::RunOutcome::kNoInputMemory)
      ++node.failures;
    // A record that ends before it begins adds zero, because a counter must not go down.
    node.run_ns += std::max<std::int64_t>(0, run.end - run.begin);
  }
}

std::string run_metrics_text(const RunFigures& figures, const std::vector<std::string>& node_ids) {
  std::vector<MetricFamily> families;
  MetricFamily build = family("qv_build_info", "gauge", "The engine's version; always 1.");
  // The version travels in the label, since a sample's value can only be a number.
  build.samples.push_back(Sample{"", {{"version", QV_VERSION_TEXT}}, 1});
  families.push_back(std::move(build));
  add_run_families(families, figures);
  add_node_families(families, figures, node_ids);
  add_builtin_families(families);
  add_process_families(families);
  return render_metrics(families);
}

}  // namespace qv::service
