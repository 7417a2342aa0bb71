#pragma once

// Pipelines of the trace test steps (tests/plugins/test_plugins/trace_steps),
// run through the built engine, and the trace file read back as events.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv::test {

struct WorkNode {
  std::string id;
  std::string step = "Work";                           // Work, Team or Window
  std::map<std::string, std::string> parameters = {};  // key -> JSON value text
};

struct WorkEdge {
  std::string source;
  std::string target;
  std::string target_port = "in";
  std::string label = "";  // for the multi-input port "many"
};

// A scratch directory holding the trace plugin and its catalog.
class TraceFixture {
 public:
  TraceFixture();
  // Writes the pipeline and runs the engine on it with the extra arguments.
  ProgramRun run(const std::vector<WorkNode>& nodes, const std::vector<WorkEdge>& edges,
                 const std::vector<std::string>& args);
  // The same arguments, for a run started otherwise (through a shell).
  std::vector<std::string> engine_args(const std::vector<WorkNode>& nodes,
                                       const std::vector<WorkEdge>& edges,
                                       const std::vector<std::string>& args);
  std::string file(const std::string& name) const { return scratch_.file(name); }

 private:
  ScratchDir scratch_;
};

// A trace file's events, sorted out.
struct Trace {
  nlohmann::json document;
  std::vector<nlohmann::json> runs;         // complete events on worker tracks
  std::vector<nlohmann::json> iterations;   // cat "iteration"
  std::vector<nlohmann::json> validations;  // cat "validation"
  std::vector<nlohmann::json> failures;     // instant events
  std::map<std::int64_t, std::string> thread_names;
  std::string process_name;
};

// Parses the file (failing the test when it is not JSON).
Trace read_trace(const std::string& path);

// Microseconds with three decimals as whole nanoseconds.
std::int64_t nanoseconds(const nlohmann::json& micros);

// The runs of one iteration.
std::vector<nlohmann::json> runs_of(const Trace& trace, std::int64_t iteration);

}  // namespace qv::test
