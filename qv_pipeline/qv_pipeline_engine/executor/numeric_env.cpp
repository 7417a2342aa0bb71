#include "executor/numeric_env.h"

#include <limits>
#include <mutex>

#include "executor/fault_injection.h"
#include "platform/env.h"
#include "platform/library.h"

namespace qv::executor {
namespace {

using catalog::ParallelismModel;

// The name is built once, in the record, and used from there.
void apply_override(std::vector<EnvOverride>& overrides, std::string name,
                    const std::string& value) {
  // Checked before the record exists, so a failure here leaves both the list and the environment
  // as they were.
  check_allocation();
  EnvOverride& change = overrides.emplace_back();
  change.name = std::move(name);
  if (std::optional<std::string> previous = platform::get_env(change.name)) {
    change.had_previous = true;
    change.previous_value = std::move(*previous);
  }
  // Marked only after the old value is stored, because undo_overrides restores whatever an active
  // record holds.
  change.active = true;
  platform::set_env(change.name, value);
}

// Going forward is enough because no scope overrides the same name twice; otherwise the later
// record would bring back the earlier override. Clearing active makes a second call do nothing.
void undo_overrides(std::vector<EnvOverride>& overrides) noexcept {
  for (EnvOverride& change : overrides) {
    if (!change.active) continue;
    // Null stands for a variable that was not set before, as opposed to one that was set to an
    // empty string.
    platform::set_env(change.name, change.had_previous ? change.previous_value.c_str() : nullptr);
    change.active = false;
  }
}

void apply_deterministic(std::vector<EnvOverride>& overrides, const ThreadBudget& budget) {
  if (!budget.deterministic) return;
  apply_override(overrides, "OMP_PROC_BIND", "TRUE");
  apply_override(overrides, "OMP_PLACES", "cores");
}

// The dynamic settings are switched off along with each count, since they let a runtime choose
// fewer threads than asked. The BLAS and MKL cases set the OpenMP variables too, because such
// libraries are often built on an OpenMP runtime.
void apply_model_threads(std::vector<EnvOverride>& overrides, ParallelismModel model,
                         const std::string& threads) {
  auto set = [&](const char* name, const std::string& value) {
    apply_override(overrides, name, value);
  };
  switch (model) {
    case ParallelismModel::kOpenMP:
      set("OMP_NUM_THREADS", threads);
      set("OMP_DYNAMIC", "FALSE");
      break;
    case ParallelismModel::kBLAS:
      set("MKL_NUM_THREADS", threads);
      set("MKL_DYNAMIC", "FALSE");
      set("OPENBLAS_NUM_THREADS", threads);
      set("VECLIB_MAXIMUM_THREADS", threads);
      set("NUMEXPR_NUM_THREADS", threads);
      set("OMP_NUM_THREADS", threads);
      set("OMP_DYNAMIC", "FALSE");
      break;
    case ParallelismModel::kMKL:
      set("MKL_NUM_THREADS", threads);
      set("MKL_DYNAMIC", "FALSE");
      set("OMP_NUM_THREADS", threads);
      set("OMP_DYNAMIC", "FALSE");
      break;
    // Other models have no variables of their own here; their steps learn the count from the
    // thread info alone.
    default:
      break;
  }
}

// BLAS libraries read their thread variables once, when they start, so a
// library already running in the process is told its count directly. Only
// libraries already loaded are asked; the engine never loads one.
struct BlasControl {
  const char* setter;
  const char* getter;
};
constexpr BlasControl kBlasControls[] = {
    {"openblas_set_num_threads", "openblas_get_num_threads"},
    {"MKL_Set_Num_Threads", "MKL_Get_Max_Threads"},
    {"bli_thread_set_num_threads", "bli_thread_get_num_threads"},
};

struct BlasEntryPoints {
  OmpSetFn set_threads = nullptr;
  OmpGetFn get_threads = nullptr;
};

// Walks the loaded libraries for the BLAS libraries' entry points, each
// setter once (one library may answer to several names).
std::vector<BlasEntryPoints> find_running_blas() {
  std::vector<BlasEntryPoints> found;
  for (const std::string& name : platform::blas_runtime_names()) {
    std::optional<platform::Library> library = platform::find_loaded_library(name);
    if (!library) continue;
    for (const BlasControl& control : kBlasControls) {
      auto set = reinterpret_cast<OmpSetFn>(platform::find_symbol(*library, control.setter));
      auto get = reinterpret_cast<OmpGetFn>(platform::find_symbol(*library, control.getter));
      // Both are needed: without the getter there would be no previous count to restore.
      if (set == nullptr || get == nullptr) continue;
      bool seen = false;
      for (const BlasEntryPoints& f : found) seen = seen || f.set_threads == set;
      if (!seen) found.push_back(BlasEntryPoints{set, get});
    }
    // The library stays loaded by whoever loaded it; only our handle goes.
    platform::close_library(*library);
  }
  return found;
}

// The walk costs more than a short iteration's nodes together, and its answer
// changes only when a library is loaded or unloaded (a plugin's step may load
// one during an iteration), so it is kept until the loader's count moves.
std::vector<BlasEntryPoints> running_blas() {
  static std::mutex lock;
  static std::optional<std::uint64_t> generation;
  static std::vector<BlasEntryPoints> found;
  std::lock_guard guard(lock);
  // Read before the walk: a library loaded while the walk runs moves the count past this value, so
  // the next call walks again.
  const std::uint64_t now = platform::loaded_library_generation();
  // The empty optional differs from every number, so the first call always walks.
  if (generation != now) {
    found = find_running_blas();
    generation = now;
  }
  // Returned as a copy, so callers use the list without holding this lock.
  return found;
}

void apply_blas_threads(std::vector<BlasOverride>& overrides, std::int32_t threads) {
  for (const BlasEntryPoints& blas : running_blas()) {
    bool seen = false;
    // A setter already recorded is skipped, as saving it again would take our own count for the
    // previous one.
    for (const BlasOverride& o : overrides) seen = seen || o.set_threads == blas.set_threads;
    if (seen) continue;
    // Saved before the setter is called; if the list cannot grow, the library's count has not been
    // touched yet.
    overrides.push_back(BlasOverride{blas.set_threads, blas.get_threads()});
    blas.set_threads(threads);
  }
}

// Caps instead of wrapping to a negative count: 3000000000 becomes 2147483647.
std::int32_t as_int32(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(value > kMax ? kMax : value);
}

std::int32_t get_or_zero(OmpGetFn get) { return get != nullptr ? get() : 0; }

void set_if_present(OmpSetFn set, std::int32_t value) {
  if (set != nullptr) set(value);
}

// OpenMP 5 deprecated the nested getter and setter, and LLVM's runtime says
// so on standard error at every call. One active level already means no
// nesting, and restoring the saved levels restores it: only a runtime
// without the level calls is asked about nesting.
bool uses_nested_calls(const OpenMpApi& api) {
  return api.get_max_active_levels == nullptr || api.set_max_active_levels == nullptr;
}

}  // namespace

IterationEnvScope open_iteration_env_scope(const ThreadBudget& budget) {
  // Declared before the lock, so that if something below throws, the lock is released first and
  // the scope's destructor can take it again to undo the changes.
  IterationEnvScope scope;
  // Seven pinned variables and the two that apply_deterministic may add.
  scope.overrides.reserve(9);
  platform::EnvironmentLock lock = platform::lock_environment();
  const std::pair<const char*, const char*> pinned[] = {
      {"OMP_NUM_THREADS", "1"},     {"OMP_DYNAMIC", "FALSE"},      {"MKL_NUM_THREADS", "1"},
      {"MKL_DYNAMIC", "FALSE"},     {"OPENBLAS_NUM_THREADS", "1"}, {"VECLIB_MAXIMUM_THREADS", "1"},
      {"NUMEXPR_NUM_THREADS", "1"},
  };
  for (const auto& [name, value] : pinned) apply_override(scope.overrides, name, value);
  apply_deterministic(scope.overrides, budget);
  apply_blas_threads(scope.blas, 1);
  return scope;
}

StepThreadInfo step_thread_info(const ThreadBudget& budget, const plan::PlanNode& node) {
  StepThreadInfo info{};
  info.version = 1;
  info.deterministic = budget.deterministic ? 1 : 0;
  // Larger counts are capped, as a plain cast would keep only the low 32 bits.
  info.threads = node.step_threads > std::numeric_limits<std::uint32_t>::max()
                     ? std::numeric_limits<std::uint32_t>::max()
                     : static_cast<std::uint32_t>(node.step_threads);
  info.reserved = 0;
  return info;
}

// True when open_step_env_scope would change nothing, so the caller can pass the thread info
// alone. With a budget of 8, a BLAS node reserving 4 is plain; one reserving 8 with 8 step threads
// is not. An OpenMP node never is, even with one thread.
bool step_scope_is_plain(const ThreadBudget& budget, const plan::PlanNode& node) {
  const bool runs_alone_threaded =
      node.reserved_threads == budget.max_total_threads && node.step_threads > 1;
  return !runs_alone_threaded &&
         node.descriptor->parallelism.model != catalog::ParallelismModel::kOpenMP;
}

void open_step_env_scope(const ThreadBudget& budget, const plan::PlanNode& node,
                         StepContext& context, StepEnvScope& scope) {
  const std::uint64_t threads = node.step_threads > 1 ? node.step_threads : 1;
  ParallelismModel model = node.descriptor->parallelism.model;
  if (model == ParallelismModel::kUnknown) model = ParallelismModel::kExternal;

  scope.thread_info = step_thread_info(budget, node);
  context.thread_info = &scope.thread_info;

  if (node.reserved_threads == budget.max_total_threads && threads > 1) {
    // The node runs alone: no other task waits for the lock meanwhile.
    scope.env_lock = platform::lock_environment();
    apply_model_threads(scope.overrides, model, std::to_string(threads));
    apply_deterministic(scope.overrides, budget);
    if (model == ParallelismModel::kBLAS || model == ParallelismModel::kMKL)
      apply_blas_threads(scope.blas, as_int32(threads));
  }

  if (model == ParallelismModel::kOpenMP) {
    const OpenMpApi& api = probe_openmp_runtime();
    if (usable(api)) {
      scope.openmp = api;
      scope.openmp_applied = true;
      scope.saved_max_threads = api.get_max_threads();
      scope.saved_dynamic = get_or_zero(api.get_dynamic);
      if (uses_nested_calls(api)) scope.saved_nested = get_or_zero(api.get_nested);
      scope.saved_max_active_levels = get_or_zero(api.get_max_active_levels);
      // Per-thread settings of the worker that is about to call the step.
      api.set_num_threads(as_int32(threads));
      set_if_present(api.set_dynamic, 0);
      if (uses_nested_calls(api)) set_if_present(api.set_nested, 0);
      set_if_present(api.set_max_active_levels, 1);
    }
  }
}

IterationEnvScope::~IterationEnvScope() { close_env_scope(*this); }

StepEnvScope::~StepEnvScope() { close_env_scope(*this); }

void close_env_scope(IterationEnvScope& scope) noexcept {
  // A scope that changed nothing leaves without taking the lock.
  if (scope.overrides.empty() && scope.blas.empty()) return;
  platform::EnvironmentLock lock = platform::lock_environment();
  for (const BlasOverride& blas : scope.blas) blas.set_threads(blas.previous);
  scope.blas.clear();
  undo_overrides(scope.overrides);
}

void close_env_scope(StepEnvScope& scope) noexcept {
  if (scope.openmp_applied) {
    const OpenMpApi& api = scope.openmp;
    api.set_num_threads(scope.saved_max_threads);
    set_if_present(api.set_dynamic, scope.saved_dynamic);
    if (uses_nested_calls(api)) set_if_present(api.set_nested, scope.saved_nested);
    set_if_present(api.set_max_active_levels, scope.saved_max_active_levels);
    scope.openmp_applied = false;
  }
  if (!scope.env_lock.owns_lock()) return;  // nothing else was changed
  for (const BlasOverride& blas : scope.blas) blas.set_threads(blas.previous);
  scope.blas.clear();
  undo_overrides(scope.overrides);
  scope.env_lock.unlock();
}

}  // namespace qv::executor
