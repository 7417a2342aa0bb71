/*
 * Lints the command line and the pipeline document, prints the findings in that order and derives
 * the exit code. The lint works on the registry and catalog the stages produced, or on ones read
 * afresh when no stage catalog exists. If a stage failed before the plan was built, the same
 * sources also yield a partial plan for the graph file.
 */
#include "driver/lint_report.h"

#include <iostream>
#include <optional>

#include "document/control_bytes.h"
#include "driver/engine_run.h"
#include "driver/progress.h"
#include "driver/run_outputs.h"
#include "lint/pipeline_lint.h"

namespace qv::driver {
namespace {

// A stage before the catalog's failed: the catalogs on the command line are
// read all the same, so the nodes can still be checked against them.
struct FallbackCatalog {
  std::optional<catalog::TypeRegistry> registry;
  std::optional<catalog::StepCatalog> catalog;
};

// Each failure returns what was read so far; the caller uses the result only if catalog is set,
// which implies that registry is set too.
FallbackCatalog read_fallback(const EngineOptions& options) {
  FallbackCatalog fallback;
  if (options.steps_paths.empty()) return fallback;
  auto registry = catalog::load_type_registry();
  if (!registry) return fallback;
  fallback.registry = std::move(*registry);
  auto read = catalog::read_step_catalogs(options.steps_paths, *fallback.registry);
  if (read) fallback.catalog = std::move(*read);
  return fallback;
}

}  // namespace

int report_lint(const EngineOptions& options, const StageResults& stages, int stage_code) {
  lint::Findings findings = lint::lint_arguments(options.unknown_arguments, known_option_names());
  // Declared outside the if because sources keeps pointers into it until the partial plan is
  // written.
  FallbackCatalog fallback;
  lint::LintSources sources{options.pipeline_path, stages.registry, stages.catalog, stages.host};
  if (sources.catalog == nullptr) {
    fallback = read_fallback(options);
    if (fallback.catalog)
      sources = {options.pipeline_path, &*fallback.registry, &*fallback.catalog};
  }
  lint::Findings in_document = lint::lint_pipeline(sources);
  bool errors = false, warnings = false;
  for (const lint::Finding& finding : findings) {
    std::cerr << lint::finding_line("command line", finding) << '\n';
    warnings = true;
  }
  for (const lint::Finding& finding : in_document) {
    std::cerr << lint::finding_line(options.pipeline_path, finding) << '\n';
    (finding.severity == lint::Severity::kError ? errors : warnings) = true;
  }
  // A graph that cannot be written is only reported; the exit code stays that of the failed stage.
  if (stage_code != kExitOk && !stages.plan_built && !options.graph_path.empty()) {
    if (auto written = write_plan_graph(options.graph_path, lint::partial_plan(sources)); !written)
      std::cerr << written.error() << '\n';
    else
      report_progress(options.debug, "Write plan graph",
                      document::escape_control_bytes(options.graph_path) + " (as far as built)");
  }
  // The failed stage's code outranks the findings. After that a lone warning gives 0, or 1 with
  // --strict.
  if (stage_code != kExitOk) return stage_code;
  if (errors || (options.strict && warnings)) return kExitFailed;
  return kExitOk;
}

}  // namespace qv::driver
