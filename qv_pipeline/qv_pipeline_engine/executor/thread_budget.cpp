#include "executor/thread_budget.h"

#include <algorithm>
#include <mutex>

#include "platform/library.h"
#include "platform/threads.h"

namespace qv::executor {
namespace {

using catalog::ParallelismModel;

ParallelismModel effective_model(const plan::PlanNode& node) {
  ParallelismModel model = node.descriptor->parallelism.model;
  return model == ParallelismModel::kUnknown ? ParallelismModel::kExternal : model;
}

std::uint64_t step_thread_count(const ThreadBudget& budget, const plan::PlanNode& node) {
  const catalog::StepParallelism& hints = node.descriptor->parallelism;
  if (!budget.respect_step_parallelism || effective_model(node) == ParallelismModel::kSerial)
    return 1;
  std::uint64_t threads = budget.default_step_threads;
  if (hints.preferred_threads && *hints.preferred_threads > 0)
    threads = static_cast<std::uint64_t>(*hints.preferred_threads);
  if (hints.max_threads && *hints.max_threads > 0 &&
      static_cast<std::uint64_t>(*hints.max_threads) < threads)
    threads = static_cast<std::uint64_t>(*hints.max_threads);
  threads = std::clamp<std::uint64_t>(threads, 1, budget.max_total_threads);
  if (budget.deterministic && hints.deterministic != true) threads = 1;
  return threads;
}

// A node whose library cannot be told its thread count per call must run
// alone: its threads would otherwise compete with other nodes' for the cores.
std::uint64_t reserved_units(const ThreadBudget& budget, const plan::PlanNode& node,
                             std::uint64_t threads, bool openmp_usable) {
  if (!budget.respect_step_parallelism) return 1;
  const ParallelismModel model = effective_model(node);
  const bool runs_alone = model == ParallelismModel::kBLAS || model == ParallelismModel::kMKL ||
                          (model == ParallelismModel::kOpenMP && !openmp_usable);
  return threads >= 2 && runs_alone ? budget.max_total_threads : threads;
}

template <typename Fn>
Fn symbol(platform::Library library, const char* name) {
  return reinterpret_cast<Fn>(platform::find_symbol(library, name));
}

OpenMpApi entry_points_of(platform::Library library) {
  return OpenMpApi{
      symbol<OmpGetFn>(library, "omp_get_max_threads"),
      symbol<OmpSetFn>(library, "omp_set_num_threads"),
      symbol<OmpGetFn>(library, "omp_get_dynamic"),
      symbol<OmpSetFn>(library, "omp_set_dynamic"),
      symbol<OmpGetFn>(library, "omp_get_nested"),
      symbol<OmpSetFn>(library, "omp_set_nested"),
      symbol<OmpGetFn>(library, "omp_get_max_active_levels"),
      symbol<OmpSetFn>(library, "omp_set_max_active_levels"),
  };
}

// A runtime already in the process (loaded by a plugin) wins over loading one,
// whichever name it has: the counts must reach the runtime the steps call, and
// loading an earlier name beside it would give them to a runtime no step uses.
// Only when none is loaded is one loaded, the first name that loads and
// offers the entry points. Modules are never released: their entry points are
// used for the rest of the process.
OpenMpApi find_openmp_runtime() {
  const std::vector<std::string>& names = platform::openmp_runtime_names();
  std::vector<bool> loaded(names.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<platform::Library> library = platform::find_loaded_library(names[i]);
    if (!library) continue;
    loaded[i] = true;
    OpenMpApi api = entry_points_of(*library);
    if (usable(api)) return api;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A loaded module of this name lacks the entry points; loading the name
    // again would only hand back that module.
    if (loaded[i]) continue;
    auto opened = platform::open_library(names[i]);
    if (!opened) continue;
    OpenMpApi api = entry_points_of(*opened);
    if (usable(api)) return api;
  }
  return OpenMpApi{};
}

}  // namespace

ThreadBudget compute_thread_budget(const ExecutionOptions& options,
                                   std::uint64_t hardware_threads) {
  ThreadBudget budget;
  budget.engine_threads = options.engine_threads != 0 ? options.engine_threads
                          : hardware_threads != 0     ? hardware_threads
                                                      : 1;
  budget.max_total_threads =
      options.max_total_threads != 0 ? options.max_total_threads : budget.engine_threads;
  budget.default_step_threads =
      options.default_step_threads != 0 ? options.default_step_threads : 1;
  budget.respect_step_parallelism = options.respect_step_parallelism;
  budget.deterministic = options.deterministic;
  return budget;
}

void assign_node_threads(const ThreadBudget& budget, plan::ExecutionPlan& plan) {
  // Asked before any node is looked at, so the probe runs on the first
  // iteration whatever the plan holds, with the thread variables pinned.
  const bool openmp_usable = usable(probe_openmp_runtime());
  for (plan::PlanNode& node : plan.nodes) {
    const std::uint64_t threads = step_thread_count(budget, node);
    const std::uint64_t units = reserved_units(budget, node, threads, openmp_usable);
    // Written only when they change: the counts are the same every iteration
    // of a run, and a written node would have to travel to the core of the
    // worker that reads it next.
    if (node.step_threads != threads) node.step_threads = threads;
    if (node.reserved_threads != units) node.reserved_threads = units;
  }
}

const OpenMpApi& probe_openmp_runtime() {
  static const OpenMpApi api = find_openmp_runtime();
  return api;
}

}  // namespace qv::executor
