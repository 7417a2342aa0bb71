#pragma once

// What the iteration loop tells the world while it runs as a service: the
// metrics ("--metrics-listen", "--metrics-file") and the service manager's
// notifications (READY, STATUS, WATCHDOG, STOPPING). Without those options
// and outside a service manager every call here does nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/trace_buffer.h"
#include "plan/execution_plan.h"
#include "service/metrics_endpoint.h"
#include "service/run_metrics.h"

namespace qv::service {

struct ServiceOptions {
  std::optional<ListenAddress> metrics_listen;
  std::string metrics_file;                    // empty: none
  std::uint32_t max_consecutive_failures = 0;  // 0: no limit
};

struct ServiceRun {
  std::vector<std::string> node_ids;
  RunFigures figures;
  std::string metrics_file;
  MetricsEndpointHandle endpoint;
  std::uint32_t max_consecutive_failures = 0;
  bool notify = false;                    // a service manager listens
  std::chrono::milliseconds watchdog{0};  // how often to feed its watchdog; 0: never
  bool file_failing = false;              // the last metrics file write failed
};

// The end of one iteration, as the loop saw it.
struct IterationEnd {
  std::int32_t number = 0;  // 1-based
  std::int32_t count = 0;
  bool ok = false;
  std::string_view error;
  double seconds = 0;
  std::int32_t failed = 0;  // failed iterations so far, this one included
};

// Starts the endpoint (its message when it cannot listen) and tells the
// service manager the engine is ready. Main thread, once start-up is done.
[[nodiscard]] std::expected<ServiceRun, std::string> start_service(const ServiceOptions& options,
                                                                   const plan::ExecutionPlan& plan);

// Whether the loop is to record node runs for the metrics.
[[nodiscard]] bool records_metrics(const ServiceRun& run);

// After an iteration that ran to its end: adds it to the metrics (from the
// buffer, when one was recorded), writes the metrics file, sends STATUS and
// feeds the watchdog. A message when the metrics file could not be written
// after it could before (the loop goes on). Main thread.
[[nodiscard]] std::optional<std::string> end_iteration(ServiceRun& run,
                                                       const executor::TraceBuffer* buffer,
                                                       const IterationEnd& end);

// The longest the loop may wait between iterations without feeding the
// watchdog; nothing without one.
[[nodiscard]] std::optional<std::chrono::milliseconds> watchdog_period(const ServiceRun& run);

// Feeds the watchdog while the loop waits for the next iteration. Main thread.
void keep_alive(const ServiceRun& run);

// A stop request ends the run: STOPPING=1, and /healthz and /readyz fail from
// now on. Main thread.
void stop_service(ServiceRun& run);

}  // namespace qv::service
