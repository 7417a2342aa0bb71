// The OpenMP runtime probe takes a runtime that a plugin already loaded, under
// any of the platform's module names, before it loads one itself. The probe
// runs once per process, so each case asks a fresh child process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "executor/thread_budget.h"
#include "platform/env.h"
#include "platform/library.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Set in the child: the module to load as a plugin would before the probe,
// or empty for none.
const char* const kProbeChild = "QV_OPENMP_PROBE_TEST_MODULE";

// The runtime names whose loaded module serves the probe's table, and every
// runtime name the process has loaded once the probe is done.
std::string probe_report(const executor::OpenMpApi& api) {
  std::string used = "none";
  std::string loaded;
  for (const std::string& name : openmp_runtime_names()) {
    std::optional<Library> library = find_loaded_library(name);
    if (!library) continue;
    loaded += (loaded.empty() ? "" : ",") + name;
    if (used == "none" && find_symbol(*library, "omp_get_max_threads") ==
                              reinterpret_cast<void*>(api.get_max_threads))
      used = name;
  }
  return "used=" + used + " loaded=" + loaded;
}

bool probe_if_asked() {
  std::optional<std::string> module = get_env(kProbeChild);
  if (!module) return false;
  if (!module->empty() && !open_library(*module)) std::_Exit(90);
  const executor::OpenMpApi& api = executor::probe_openmp_runtime();
  std::printf("%s", probe_report(api).c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

[[maybe_unused]] const bool kProbed = probe_if_asked();

// `module` copied under `name` into `directory`; returns its path.
std::string place(const std::string& module, const fs::path& directory, const std::string& name) {
  fs::create_directories(directory);
  fs::copy_file(fs::path(QV_TEST_PLUGIN_DIR) / (module + plugin_library_suffix()),
                directory / name);
  return (directory / name).string();
}

TEST(OpenMpProbe, PrefersALoadedRuntimeUnderAnyName) {
  const std::vector<std::string>& names = openmp_runtime_names();
  ASSERT_GE(names.size(), 2u);
  const std::string& first = names.front();
  const std::string& later = names[1];
  struct Case {
    const char* what;
    const char* loaded_module;  // test plugin the child loads first, under `loaded_name`
    std::string loaded_name;
    std::string report;
  };
  // In every case the stand-in runtime is installed under the first name,
  // where the loader finds it by name.
  const Case cases[] = {
      {"loaded under the first name", "fake_omp", first, "used=" + first + " loaded=" + first},
      // Loading the first name beside it would drive a runtime no step uses.
      {"loaded under a later name", "fake_omp", later, "used=" + later + " loaded=" + later},
      {"none loaded: the first installed is loaded", nullptr, "",
       "used=" + first + " loaded=" + first},
      {"a loaded namesake without the entry points is passed over", "plug_empty", later,
       "used=" + first + " loaded=" + first + "," + later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir scratch;
    place("fake_omp", scratch.path() / "installed", first);
    std::string module =
        c.loaded_module ? place(c.loaded_module, scratch.path() / "plugin", c.loaded_name) : "";
    auto run =
        run_process({executable_path().value_or("")},
                    {{kProbeChild, module}, test::loader_path_with(scratch.file("installed"))},
                    std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, c.report);
  }
}

}  // namespace
}  // namespace qv::platform
