#pragma once

// The engine's command line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/execution_options.h"
#include "observe/trace_file.h"
#include "service/metrics_endpoint.h"

namespace qv::driver {

// What a failed iteration does to the run: end it (the default), or let the
// loop go on with the next iteration after the interval.
enum class IterationFailurePolicy { kStop, kContinue };

struct EngineOptions {
  std::string pipeline_path;
  std::vector<std::string> steps_paths;  // every "--steps", in order
  std::vector<std::string> plugin_dirs;  // every "--plugins", in order
  bool plugins_recursive = false;
  std::uint64_t engine_threads = 0;  // 0: not given
  std::uint64_t max_total_threads = 0;
  std::uint64_t default_step_threads = 1;
  bool respect_step_parallelism = true;
  bool deterministic = false;
  double interval_seconds = 0;
  std::int32_t iterations = 1;
  double duration_seconds = 0;
  bool debug = false;
  IterationFailurePolicy on_iteration_failure =
      IterationFailurePolicy::kStop;           // "stop", "continue"
  std::uint32_t max_consecutive_failures = 0;  // ends a continuing run; 0: no limit
  double stop_grace_seconds = 5;  // how long running nodes may finish after a stop request
  // Beside those: what the run shows of itself.
  std::string trace_path;  // "--trace": Chrome trace event file
  std::uint32_t trace_iterations = observe::kDefaultTraceIterations;  // "--trace-iterations"
  bool stats = false;           // "--stats": per-node table on standard output at the end
  std::string stats_json_path;  // "--stats-json": the same figures as JSON
  std::string graph_path;       // "--graph": the plan as Graphviz DOT
  bool dry_run = false;         // "--dry-run": start-up and checks only
  bool version = false;         // "--version": the program's name and version, nothing else
  bool strict = false;          // "--strict": a dry run's warnings fail it too
  std::vector<std::string> unknown_arguments;  // skipped, in order; the dry run lists them
  // Running as a service: metrics for Prometheus.
  std::optional<service::ListenAddress> metrics_listen;  // "--metrics-listen HOST:PORT"
  std::string metrics_file;  // "--metrics-file": for a textfile collector
};

// Every option the engine knows, for suggestions in place of unknown ones.
[[nodiscard]] const std::vector<std::string>& known_option_names();

// Scans the arguments (the first, the program path, is skipped). Unknown
// arguments are skipped; a number option whose value does not convert, a word
// option given another word, a "--trace-iterations" of 0, an empty file name for "--trace",
// "--stats-json", "--graph" or "--metrics-file", or an address for "--metrics-listen" that is
// not HOST:PORT fails with "Invalid value for <option>:
// '<value>'". Prints nothing.
[[nodiscard]] std::expected<EngineOptions, std::string> parse_command_line(int argc,
                                                                           const char* const* argv);

// "1", "true", "yes", "on" and "0", "false", "no", "off" in any letter case.
[[nodiscard]] std::optional<bool> parse_bool_word(std::string_view text);

// The thread options handed to every plan iteration.
[[nodiscard]] executor::ExecutionOptions execution_options_of(const EngineOptions& options);

}  // namespace qv::driver
