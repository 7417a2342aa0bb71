#include "driver/engine_run.h"

#include <iostream>
#include <string>
#include <vector>

#include "builtins/builtin_steps.h"
#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "document/control_bytes.h"
#include "document/json_text.h"
#include "document/pipeline_reader.h"
#include "driver/engine_options.h"
#include "driver/iteration_loop.h"
#include "driver/journal_lines.h"
#include "driver/lint_report.h"
#include "driver/policy_gate.h"
#include "driver/progress.h"
#include "driver/run_outputs.h"
#include "driver/step_listing.h"
#include "plan/plan_builder.h"
#include "platform/env.h"
#include "plugins/plugin_host.h"
#include "project_version.h"

namespace qv::driver {
namespace {

constexpr std::string_view kUsageText =
    "Usage: qv_pipeline_v2 --pipeline <file> --steps <file> [--steps <file> ...] --plugins <dir> "
    "[--plugins <dir> ...] [--plugins-recursive]\n"
    "                      [--engine-threads N|--threads N] [--max-total-threads M] "
    "[--default-step-threads K]\n"
    "                      [--respect-step-parallelism true|false] [--deterministic [true|false]]\n"
    "                      [--interval S] [--iterations N] [--duration S] [--debug]\n";

constexpr std::string_view kNoCatalogsMessage =
    "No steps catalogs provided. Pass --steps or add qv:hasStepsHeader to the pipeline.\n";

// Stage messages carry the ids, IRIs and paths they quote escaped already;
// their own line feeds stay.
int fail_stage(const std::string& message) {
  std::cerr << message << '\n';
  return kExitFailed;
}

// The command line's list wins as a whole; the document's is used only when
// the command line names none.
const std::vector<std::string>& chosen(const std::vector<std::string>& command_line,
                                       const std::vector<std::string>& document) {
  return command_line.empty() ? document : command_line;
}

// A stage whose failure may come from a file the system refused: the reason
// noted during this stage only, never one left from an earlier stage.
int fail_file_stage(bool debug, const std::string& message) {
  return fail_stage(with_file_refusal(debug, message));
}

// A dry run goes on from a failed stage to list every problem it can find.
int end_stages(const EngineOptions& options, const StageResults& stages, int code) {
  return options.dry_run ? report_lint(options, stages, code) : code;
}

// The start-up stages in their fixed order. Declaration order makes the
// results go away in reverse: plan, plugin host, catalog, pipeline.
int run_stages(const EngineOptions& options) {
  const bool debug = options.debug;
  StageResults stages;

  document::clear_file_refusal();
  auto spec = document::read_pipeline_document(options.pipeline_path);
  if (!spec) return end_stages(options, stages, fail_file_stage(debug, spec.error()));
  report_progress(debug, "Parse pipeline spec",
                  document::escape_control_bytes(options.pipeline_path));

  const std::vector<std::string>& catalog_paths = chosen(options.steps_paths, spec->steps_paths);
  if (catalog_paths.empty()) {
    std::cerr << kNoCatalogsMessage;
    return end_stages(options, stages, kExitInvocation);
  }
  const std::vector<std::string>& plugin_dirs = chosen(options.plugin_dirs, spec->plugin_paths);
  if (plugin_dirs.empty()) report_progress(debug, "Load plugins", "dirs=0, libs=0, steps=0");

  // One registry serves the catalog reader and the connection checks.
  document::clear_file_refusal();
  auto registry = catalog::load_type_registry();
  if (!registry) return end_stages(options, stages, fail_file_stage(debug, registry.error()));
  stages.registry = &*registry;
  document::clear_file_refusal();
  auto catalog = catalog::read_step_catalogs(catalog_paths, *registry);
  if (!catalog) return end_stages(options, stages, fail_file_stage(debug, catalog.error()));
  stages.catalog = &*catalog;
  report_progress(debug, "Load steps catalog",
                  "files=" + std::to_string(catalog_paths.size()) +
                      ", steps=" + std::to_string(catalog->size()));

  plugins::PluginHost host;
  if (auto loaded = plugins::load_plugins(host, plugin_dirs, options.plugins_recursive); !loaded) {
    // The system's reason is for whoever debugs the run; the message itself
    // stays as it is.
    if (debug && !host.system_reason().empty())
      return end_stages(options, stages, fail_stage(loaded.error() + '\n' + host.system_reason()));
    return end_stages(options, stages, fail_stage(loaded.error()));
  }
  stages.host = &host;
  report_progress(debug, "Load plugins",
                  "dirs=" + std::to_string(plugin_dirs.size()) +
                      ", libs=" + std::to_string(plugins::library_count(host)) +
                      ", steps=" + std::to_string(plugins::step_count(host)));

  // The nodes and connections move into the plan; the paths chosen above stay.
  auto built = plan::build_execution_plan(std::move(*spec), *catalog, *registry, host,
                                          builtins::builtin_vtable);
  if (!built) return end_stages(options, stages, fail_stage(built.error()));
  plan::ExecutionPlan& plan = *built;
  stages.plan_built = true;
  report_progress(debug, "Build + validate execution plan",
                  "nodes=" + std::to_string(plan.nodes.size()) +
                      ", edges=" + std::to_string(plan.edges.size()) +
                      ", levels=" + std::to_string(plan.levels.size()));

  if (debug) {
    report_progress(debug, "Resolve step vtables");
    for (const plan::PlanNode& node : plan.nodes)
      std::cout << step_listing_line(node, host) << '\n';
  }
  if (!options.graph_path.empty()) {
    document::clear_file_refusal();
    if (auto written = write_plan_graph(options.graph_path, plan); !written)
      return end_stages(options, stages, fail_file_stage(debug, written.error()));
    report_progress(debug, "Write plan graph", document::escape_control_bytes(options.graph_path));
  }
  // Steps may write to standard output from workers: what the stages wrote
  // comes first.
  std::cout.flush();
  if (options.dry_run) {
    if (int code = report_lint(options, stages, kExitOk); code != kExitOk) return code;
  }
  return run_iteration_loop(options, plan);
}

}  // namespace

std::string with_file_refusal(bool debug, std::string message) {
  const std::string& reason = document::last_file_refusal();
  if (debug && !reason.empty()) message += '\n' + document::escape_control_bytes(reason);
  return message;
}

int run_engine(int argc, const char* const* argv) {
  const JournalLines journal;
  auto options = parse_command_line(argc, argv);
  if (!options) {
    std::cerr << options.error() << '\n';
    return kExitInvocation;
  }
  // Before the gate: it reads and runs nothing.
  if (options->version) {
    std::cout << "qv_pipeline_v2 " << kProjectVersion << '\n';
    return kExitOk;
  }
  if (!direct_invocation_allowed(platform::get_env(std::string(kPolicyVariable)))) {
    std::cerr << kPolicyBlockedMessage;
    return kExitInvocation;
  }
  if (options->pipeline_path.empty()) {
    std::cout << kUsageText;
    return kExitInvocation;
  }
  int code = run_stages(*options);
  std::cout.flush();
  return code;
}

}  // namespace qv::driver
