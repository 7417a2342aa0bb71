/*
 * Turns two text parameters of a node into runs of a helper program, and the last line that
 * program prints into an output payload. Names are resolved and values checked first, so a node
 * that fails these checks starts no process. Attempts then follow with pauses between them until
 * one exits successfully or the limit is reached. From the first attempt on, a ReadCount object
 * updates the shared counters whichever return is taken. Code 2 marks a node that cannot run as
 * configured, code 1 a failure after that.
 */
#include "builtins/opcua_reader.h"

#include <chrono>
#include <optional>
#include <thread>

#include "builtins/builtin_counters.h"
#include "builtins/builtin_support.h"
#include "builtins/flat_string_object.h"
#include "platform/env.h"
#include "platform/process.h"

namespace qv::builtins {
namespace {

constexpr std::string_view kLineSpace = " \t\n\v\f\r";

std::string env_or(const char* name, const char* fallback) {
  std::optional<std::string> value = platform::get_env(name);
  if (!value || value->empty()) return fallback;
  return *value;
}

}  // namespace

// Each line with content replaces the one before, so the last wins: "log\n {} \r\n" gives "log",
// then "{}", and the empty piece after the final line feed changes nothing.
std::string last_non_empty_line(std::string_view text) {
  std::string_view last;
  std::size_t start = 0;
  // The comparison admits start == size, where substr still yields an empty view. The next start
  // is then size + 1, which ends the loop, for empty text too.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::size_t first = line.find_first_not_of(kLineSpace);
    if (first != std::string_view::npos) {
      std::size_t past = line.find_last_not_of(kLineSpace) + 1;
      last = line.substr(first, past - first);
    }
    start = end + 1;
  }
  return std::string(last);
}

std::vector<std::string> reader_arguments(const std::string& endpoint, const std::string& nodes) {
  // No shell and no command-line splitting on this side: the vector is what
  // the quoted Windows command line yields once the program's runtime splits it.
  return {env_or("QV_OPCUA_SERVER_CMD", "qv-opcua-server"),
          "read",
          "--compact",
          "--endpoint",
          endpoint,
          "--nodes",
          nodes,
          "--timeout",
          env_or("QV_OPCUA_READER_TIMEOUT_SECONDS", "1.0")};
}

namespace {

// Counts one read that reached the helper program: its attempts and its time.
class ReadCount {
 public:
  // Runs on return from the attempt loop, so no return there needs its own counting. The time
  // includes the pauses: five failed attempts contain four of them, 1000 ms.
  ~ReadCount() {
    OpcuaCounters& opcua = builtin_counters().opcua;
    opcua.reads.fetch_add(1, std::memory_order_relaxed);
    if (!ok) opcua.failed_reads.fetch_add(1, std::memory_order_relaxed);
    opcua.failed_attempts.fetch_add(failed_attempts, std::memory_order_relaxed);
    const auto spent = std::chrono::steady_clock::now() - start_;
    opcua.read_ns.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
        std::memory_order_relaxed);
  }
  // Set once the program has delivered a line starting with '{'; a later failure to write the
  // output still leaves the read counted as good.
  bool ok = false;
  std::uint64_t failed_attempts = 0;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::int32_t run_opcua_reader(const plan::PlanNode& node, StepContext* context, Payload* outputs,
                              std::uint64_t output_count) {
  const std::int32_t e = find_parameter_index(node, "endpoint");
  const std::int32_t n = find_parameter_index(node, "nodes");
  const std::int32_t d = find_port_by_name(node.descriptor->outputs, "data");
  if (e < 0 || n < 0 || d < 0)
    return report_builtin_failure(
        node, 2,
        "missing required built-in OPC UA reader parameter or port mapping (endpoint/nodes/data)");
  // The indices come from the descriptor, but the values and outputs have sizes of their own, so
  // each index is checked against the array it will address.
  if (!index_below(e, node.values.size()) || !index_below(n, node.values.size()) ||
      !index_below(d, output_count))
    return report_builtin_failure(
        node, 2, "resolved built-in OPC UA reader indices exceed available params/outputs");

  const std::string endpoint = payload_text(&node.values[e]);
  const std::string nodes = payload_text(&node.values[n]);
  // Parsing only proves that at least one usable pair exists; the program receives the original
  // text.
  if (endpoint.empty() || parse_flat_string_object(nodes).empty())
    return report_builtin_failure(node, 2,
                                  "endpoint or nodes parameter is empty at execution time");

  const std::vector<std::string> argv = reader_arguments(endpoint, nodes);
  std::string output;
  ReadCount count;
  for (int attempt = 1; attempt <= kReaderAttempts; ++attempt) {
    // A program that cannot be started is a failed attempt with empty output.
    platform::CapturedRun run = platform::run_captured_process(argv);
    // A refusal is final: it is not retried and adds no failed attempt, though the read counts as
    // failed.
    if (!run.refused.empty())
      return report_builtin_failure(node, 1,
                                    "OPC UA owner surface cannot be started: " + run.refused);
    output = std::move(run.output);
    if (run.started && run.success) {
      const std::string line = last_non_empty_line(output);
      // Only the first character is examined. A successful exit with other output is not retried
      // either.
      if (line.empty() || line.front() != '{')
        return report_builtin_failure(node, 1,
                                      "OPC UA owner surface returned an empty or non-JSON payload");
      count.ok = true;
      return write_output_payload(context, &outputs[d], QV_STORAGE_JSON, line.data(), line.size());
    }
    ++count.failed_attempts;
    // The failure reason comes from the last attempt alone; if that one never started, the fixed
    // text below is used.
    if (!run.started) output.clear();
    if (attempt < kReaderAttempts)
      std::this_thread::sleep_for(std::chrono::milliseconds(kReaderPauseMilliseconds));
  }
  std::string reason = last_non_empty_line(output);
  if (reason.empty()) reason = "qv-opcua-server read surface exited with a non-zero status";
  return report_builtin_failure(node, 1, "OPC UA owner surface failed: " + reason);
}

}  // namespace qv::builtins
