/*
 * Reports a run to the outside through the metrics endpoint, the metrics file and the service
 * manager, all driven by one ServiceRun. start_service fills it in, end_iteration updates its
 * figures and passes them on, and stop_service withdraws health and readiness. Each channel is
 * skipped when its field in ServiceRun is unset.
 */
#include "service/service_run.h"

#include <chrono>

#include "builtins/builtin_counters.h"
#include "platform/service_manager.h"
#include "service/metrics_file.h"

namespace qv::service {
namespace {

constexpr std::size_t kStatusErrorLength = 120;

// The error's first line, cut short: a status line is one line on a screen.
std::string short_error(std::string_view error) {
  // Without a line feed, find gives npos and the whole text is kept.
  error = error.substr(0, error.find('\n'));
  if (error.size() <= kStatusErrorLength) return std::string(error);
  return std::string(error.substr(0, kStatusErrorLength)) + "...";
}

std::string status_line(const IterationEnd& end) {
  std::string status = "STATUS=iteration " + std::to_string(end.number) + " of " +
                       std::to_string(end.count) + ", " + std::to_string(end.failed) + " failed";
  if (!end.ok) status += ", last error: " + short_error(end.error);
  return status;
}

// With a limit of 3, one or two failures in a row still count as ready and the third does not.
// Without a limit, a single failure ends readiness until the next success.
bool is_ready(const ServiceRun& run) {
  const std::uint32_t in_a_row = run.figures.failed_in_a_row;
  return in_a_row == 0 ||
         (run.max_consecutive_failures > 0 && in_a_row < run.max_consecutive_failures);
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::expected<ServiceRun, std::string> start_service(const ServiceOptions& options,
                                                     const plan::ExecutionPlan& plan) {
  ServiceRun run;
  run.metrics_file = options.metrics_file;
  run.max_consecutive_failures = options.max_consecutive_failures;
  run.figures = make_run_figures(plan.nodes.size());
  for (const plan::PlanNode& node : plan.nodes) run.node_ids.push_back(node.id);
  if (options.metrics_listen) {
    auto endpoint = start_metrics_endpoint(*options.metrics_listen, run.node_ids);
    // Returns before READY=1 is sent, so the service manager never hears of a start that failed
    // here.
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    run.endpoint = std::move(*endpoint);
    // The endpoint starts out as not ready; this makes /readyz pass before the first iteration
    // ends.
    publish(*run.endpoint, run.figures, true, true);
  }
  // Must follow the endpoint's start, because records_metrics looks at the handle.
  if (records_metrics(run)) builtins::builtin_counters().counting = true;
  run.notify = platform::service_manager_listening();
  if (run.notify) {
    // Half the interval, as the service manager's own documentation advises.
    const auto interval = platform::watchdog_interval();
    // At least 1 ms, since a half rounded down to 0 would turn feeding off; 30 s gives 15 s.
    if (interval.count() > 0)
      run.watchdog = std::max(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2));
    platform::notify_service_manager("READY=1\nSTATUS=started, waiting for the first iteration");
  }
  return run;
}

bool records_metrics(const ServiceRun& run) { return run.endpoint || !run.metrics_file.empty(); }

std::optional<std::string> end_iteration(ServiceRun& run, const executor::TraceBuffer* buffer,
                                         const IterationEnd& end) {
  std::optional<std::string> message;
  add_iteration(run.figures, buffer, end.ok, end.seconds, unix_now());
  if (run.endpoint) publish(*run.endpoint, run.figures, true, is_ready(run));
  if (!run.metrics_file.empty()) {
    auto written =
        write_metrics_file(run.metrics_file, run_metrics_text(run.figures, run.node_ids));
    // Only the first failure in a row yields a message; a successful write arms it again.
    if (!written && !run.file_failing) message = std::move(written.error());
    run.file_failing = !written;
  }
  if (run.notify) {
    std::string state = status_line(end);
    if (run.watchdog.count() > 0) state += "\nWATCHDOG=1";
    platform::notify_service_manager(state);
  }
  return message;
}

std::optional<std::chrono::milliseconds> watchdog_period(const ServiceRun& run) {
  if (run.watchdog.count() <= 0) return std::nullopt;
  return run.watchdog;
}

void keep_alive(const ServiceRun& run) {
  if (run.watchdog.count() > 0) platform::notify_service_manager("WATCHDOG=1");
}

void stop_service(ServiceRun& run) {
  // The endpoint keeps answering with the last figures, as its handle is not released here.
  if (run.endpoint) publish(*run.endpoint, run.figures, false, false);
  if (run.notify) platform::notify_service_manager("STOPPING=1");
}

}  // namespace qv::service
