// The OpenMP runtime probe finds a runtime that a plugin already loaded, under
// the platform's module names, before it would load one itself. The probe runs
// once per process, so the test asks a fresh child process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "executor/thread_budget.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace qv::platform {
namespace {

const char* const kProbeChild = "QV_OPENMP_PROBE_TEST_MODULE";

// In the child: load the stand-in runtime as a plugin would, then probe.
bool probe_if_asked() {
  std::optional<std::string> module = get_env(kProbeChild);
  if (!module) return false;
  if (!open_library(*module)) std::_Exit(90);
  const executor::OpenMpApi& api = executor::probe_openmp_runtime();
  if (!executor::usable(api)) std::_Exit(91);
  std::printf("max_threads=%d", api.get_max_threads());
  std::fflush(stdout);
  std::_Exit(0);
}

[[maybe_unused]] const bool kProbed = probe_if_asked();

TEST(OpenMpProbe, FindsTheRuntimeAPluginAlreadyLoaded) {
  test::ScratchDir scratch;
  // The first name the platform tries, so the stand-in cannot be overtaken.
  const std::string module = scratch.file(openmp_runtime_names().front());
  std::filesystem::copy_file(std::filesystem::path(QV_TEST_PLUGIN_DIR) /
                                 (std::string("fake_omp") + plugin_library_suffix()),
                             module);
  auto run = run_process({executable_path().value_or("")}, {{kProbeChild, module}},
                         std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->out, "max_threads=77");
}

}  // namespace
}  // namespace qv::platform
