#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qv::test {

ScratchDir::ScratchDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("qv_test_" + std::to_string(seed()) + "_" + std::to_string(counter++));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string& relative) const {
  return (path_ / relative).string();
}

std::string ScratchDir::write(const std::string& relative, const std::string& text) const {
  auto target = path_ / relative;
  write_file(target, text);
  return target.string();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<platform::EnvChange>& env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = platform::run_process(argv, env, std::chrono::seconds(60));
  if (!result) throw std::runtime_error("cannot run " + program + ": " + result.error());
  if (result->timed_out) throw std::runtime_error(program + " did not finish within 60 s");
  return ProgramRun{result->exit_code, std::move(result->out), std::move(result->err)};
}

ProgramRun run_engine(const std::vector<std::string>& args, std::vector<platform::EnvChange> env) {
  env.insert(env.begin(), {"QV_TYPE_REGISTRY_V0_PATH", std::nullopt});
  env.insert(env.begin(), {"QV_ALLOW_DIRECT_ENGINE", "1"});
  return run_program(QV_ENGINE_EXE, args, env);
}

std::string copy_test_plugin(const std::string& name, const std::filesystem::path& directory,
                             const std::string& file_name) {
  std::filesystem::create_directories(directory);
  auto target = directory / (file_name.empty() ? name + ".so" : file_name);
  std::filesystem::copy_file(std::filesystem::path(QV_TEST_PLUGIN_DIR) / (name + ".so"), target,
                             std::filesystem::copy_options::overwrite_existing);
  return target.string();
}

}  // namespace qv::test
