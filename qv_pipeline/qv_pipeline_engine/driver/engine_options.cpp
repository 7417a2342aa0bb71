/*
 * Turns the argument vector into an EngineOptions record in one pass from left to right, without
 * writing to any stream. Plain flags are matched first, then options that take a value; whatever
 * matches neither is collected as unknown instead of failing the parse. Values go through small
 * reader functions that return an empty optional on bad text, and the store helpers turn that into
 * one uniform message. The first bad value ends the scan, and the caller gets the message in place
 * of the options. A repeated scalar option keeps its last value, while step and plugin paths
 * accumulate.
 */
#include "driver/engine_options.h"

#include "document/control_bytes.h"
#include "driver/number_text.h"

namespace qv::driver {
namespace {

// The value is escaped because it is raw user input headed for the terminal or a log. The option
// needs no escaping: it has already matched one of the literal names.
std::string invalid_value(std::string_view option, std::string_view value) {
  return "Invalid value for " + std::string(option) + ": '" +
         document::escape_control_bytes(value) + "'";
}

// Reads the value of an option into the field, or reports it.
template <typename Read, typename Field>
bool store_number(std::string_view option, std::string_view value, Read read, Field& field,
                  std::string& error) {
  // Read may be any callable whose result tests false on failure and dereferences to something
  // assignable to the field, which is why words and addresses pass through here as well as
  // numbers.
  auto number = read(value);
  if (!number) {
    error = invalid_value(option, value);
    return false;
  }
  field = *number;
  return true;
}

// Exact match, so "Stop" is rejected, unlike the boolean words, which ignore letter case.
std::optional<IterationFailurePolicy> read_failure_policy(std::string_view text) {
  if (text == "stop") return IterationFailurePolicy::kStop;
  if (text == "continue") return IterationFailurePolicy::kContinue;
  return std::nullopt;
}

// A count of 1 or more.
std::optional<std::uint32_t> read_positive32(std::string_view text) {
  // read_unsigned32 lets 0 through, which other options need: 0 engine threads means not given,
  // and 0 consecutive failures means no limit.
  auto number = read_unsigned32(text);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

// A file the run writes: an empty name names none.
bool store_path(std::string_view option, std::string_view value, std::string& field,
                std::string& error) {
  // The fields use an empty string for "not requested", so accepting an empty name would silently
  // drop the output the user asked for.
  if (value.empty()) {
    error = invalid_value(option, value);
    return false;
  }
  field = value;
  return true;
}

// An optional boolean word after the option: consumed only when it is one.
bool optional_bool_value(int argc, const char* const* argv, int& i) {
  // The bare option means true, also when it is the last argument.
  if (i + 1 >= argc) return true;
  std::string_view next = argv[i + 1];
  // The next argument is another option; i stays put so that the main loop reads it.
  if (next.size() >= 2 && next.starts_with("--")) return true;
  // A word that is not boolean is left for the main loop as an argument of its own:
  // "--deterministic maybe" gives true, and "maybe" ends up among the unknown arguments.
  auto word = parse_bool_word(next);
  if (!word) return true;
  // Steps onto the consumed word; the loop's own increment then moves past it. With
  // "--deterministic off --debug" the scan goes on at "--debug".
  ++i;
  return *word;
}

// Adapts the address parser to what store_number expects. Any failure becomes an empty optional,
// so the user sees the uniform message.
std::optional<service::ListenAddress> parse_listen_text(std::string_view text) {
  auto address = service::parse_listen_address(text);
  if (!address) return std::nullopt;
  return *address;
}

}  // namespace

std::optional<bool> parse_bool_word(std::string_view text) {
  std::string lower(text);
  // Folds ASCII letters only and by hand, so the result does not depend on the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

// Flags are compared before the branch for options with a value, so they work in last place and
// never swallow the argument after them.
std::expected<EngineOptions, std::string> parse_command_line(int argc, const char* const* argv) {
  EngineOptions options;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--plugins-recursive") {
      options.plugins_recursive = true;
    } else if (arg == "--no-respect-step-parallelism") {
      options.respect_step_parallelism = false;
    } else if (arg == "--debug") {
      options.debug = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--dry-run") {
      options.dry_run = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--respect-step-parallelism") {
      options.respect_step_parallelism = optional_bool_value(argc, argv, i);
    } else if (arg == "--deterministic") {
      options.deterministic = optional_bool_value(argc, argv, i);
    } else if (i + 1 < argc) {
      // Options with a value take the next argument whatever it looks like.
      std::string_view value = argv[i + 1];
      // Both start true: a matching branch may clear ok, and only the final else clears known.
      bool known = true, ok = true;
      if (arg == "--pipeline")
        options.pipeline_path = value;
      else if (arg == "--steps")
        options.steps_paths.emplace_back(value);
      else if (arg == "--plugins")
        options.plugin_dirs.emplace_back(value);
      else if (arg == "--engine-threads" || arg == "--threads")
        ok = store_number(arg, value, read_unsigned32, options.engine_threads, error);
      else if (arg == "--max-total-threads")
        ok = store_number(arg, value, read_unsigned32, options.max_total_threads, error);
      else if (arg == "--default-step-threads")
        ok = store_number(arg, value, read_unsigned32, options.default_step_threads, error);
      else if (arg == "--interval")
        ok = store_number(arg, value, read_seconds, options.interval_seconds, error);
      else if (arg == "--iterations")
        ok = store_number(arg, value, read_signed32, options.iterations, error);
      else if (arg == "--duration")
        ok = store_number(arg, value, read_seconds, options.duration_seconds, error);
      else if (arg == "--on-iteration-failure")
        ok = store_number(arg, value, read_failure_policy, options.on_iteration_failure, error);
      else if (arg == "--max-consecutive-failures")
        ok = store_number(arg, value, read_unsigned32, options.max_consecutive_failures, error);
      else if (arg == "--stop-grace")
        ok = store_number(arg, value, read_seconds, options.stop_grace_seconds, error);
      else if (arg == "--trace-iterations")
        ok = store_number(arg, value, read_positive32, options.trace_iterations, error);
      else if (arg == "--trace")
        ok = store_path(arg, value, options.trace_path, error);
      else if (arg == "--stats-json")
        ok = store_path(arg, value, options.stats_json_path, error);
      else if (arg == "--graph")
        ok = store_path(arg, value, options.graph_path, error);
      else if (arg == "--metrics-file")
        ok = store_path(arg, value, options.metrics_file, error);
      else if (arg == "--metrics-listen")
        ok = store_number(arg, value, parse_listen_text, options.metrics_listen, error);
      else
        known = false;
      if (!ok) return std::unexpected(std::move(error));
      // Only a known option consumes its value. In "--foo 5 --debug", "--foo" and "5" are each
      // recorded as unknown and "--debug" still takes effect.
      if (known)
        ++i;
      else
        options.unknown_arguments.emplace_back(arg);
    } else {
      // Reached by the last argument when it is no flag, including an option that takes a value
      // but has none after it.
      options.unknown_arguments.emplace_back(arg);
    }
  }
  return options;
}

// Kept by hand beside the comparisons in parse_command_line: a new option must be added in both
// places, or suggestions will not offer it.
const std::vector<std::string>& known_option_names() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<std::string> kNames = {"--pipeline",
                                                  "--steps",
                                                  "--plugins",
                                                  "--plugins-recursive",
                                                  "--engine-threads",
                                                  "--threads",
                                                  "--max-total-threads",
                                                  "--default-step-threads",
                                                  "--respect-step-parallelism",
                                                  "--no-respect-step-parallelism",
                                                  "--deterministic",
                                                  "--interval",
                                                  "--iterations",
                                                  "--duration",
                                                  "--debug",
                                                  "--on-iteration-failure",
                                                  "--max-consecutive-failures",
                                                  "--stop-grace",
                                                  "--trace",
                                                  "--trace-iterations",
                                                  "--stats",
                                                  "--stats-json",
                                                  "--graph",
                                                  "--dry-run",
                                                  "--strict",
                                                  "--version",
                                                  "--metrics-listen",
                                                  "--metrics-file"};
  return kNames;
}

executor::ExecutionOptions execution_options_of(const EngineOptions& options) {
  // Filled by position: swapping two of the thread counts would still compile, so the order must
  // follow the fields of ExecutionOptions.
  return executor::ExecutionOptions{options.engine_threads, options.max_total_threads,
                                    options.default_step_threads, options.respect_step_parallelism,
                                    options.deterministic};
}

}  // namespace qv::driver
