#pragma once

// A small pipeline of the executor's test steps for the service tests, and
// reading single samples out of a metrics text.

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv::test {

// A scratch directory with the test steps' plugin and catalog, and a pipeline
// "source" -> "sink" whose source sleeps `sleep_ms` and fails on its
// `fail_at`-th call (never with 0), and on every call with a `status` other than 0.
class ServiceFixture {
 public:
  explicit ServiceFixture(int sleep_ms = 0, int fail_at = 0, int status = 0);

  const ScratchDir& scratch() const { return scratch_; }
  // --pipeline and --plugins, then the extra arguments.
  std::vector<std::string> args(const std::vector<std::string>& extra) const;
  // The engine's path, then args(extra): a command line to start it with.
  std::vector<std::string> engine_argv(const std::vector<std::string>& extra) const;
  // The environment the test steps want (their record file).
  std::vector<platform::EnvChange> env() const;

 private:
  ScratchDir scratch_;
  std::string pipeline_;
};

// The value of the sample whose name and labels are exactly `series`
// ("qv_iterations_total{result=\"success\"}"); nothing when it is absent.
std::optional<double> sample_value(const std::string& metrics, const std::string& series);

}  // namespace qv::test
