// Time of one `qv-opcua-server read --compact` of 10 nodes against the loopback
// demo server, the way the engine runs it every iteration: the first read (owner
// and session worker start, session opened), the following reads, and reads of
// subscribed nodes (answered from the owner's latest values).
// Uses its own runtime directory so it never meets a user's owner.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "builtins/opcua_reader.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/process.h"

namespace {

namespace os = qv::opcua::os;

const std::string kServer = std::string(QV_OPCUA_BIN_DIR) + "/qv-opcua-server";
const std::string kDemo = std::string(QV_OPCUA_BIN_DIR) + "/qv-opcua-demo-server";
const std::string kNodes =
    R"({"t":"ns=1;s=Temperature","p":"ns=1;s=Pressure","c":"ns=1;s=Counter",)"
    R"("s":"ns=1;s=Status","a":"ns=1;s=Samples","now":"i=2258","state":"i=2259",)"
    R"("t2":"ns=1;s=Temperature","p2":"ns=1;s=Pressure","c2":"ns=1;s=Counter"})";

// The same ten names from the owner's subscription: no server round trip.
const std::string kSubscribedNodes =
    R"({"t":"ns=1;s=Temperature","p":"ns=1;s=Pressure","c":"ns=1;s=Counter",)"
    R"("s":"ns=1;s=Status","a":"ns=1;s=Samples","f":"ns=1;s=FastCounter","w":"ns=1;s=Sine",)"
    R"("t2":"ns=1;s=Temperature","p2":"ns=1;s=Pressure","c2":"ns=1;s=Counter",)"
    R"("~subscribe":{"samplingMs":100,"consumer":"bench"}})";

bool g_started = false;

struct Setup {
  std::string endpoint;
  std::string runtime_dir;
  int demo_pid = -1;
  double first_read_ms = 0;
};

bool read_once(const Setup& setup, const std::string& nodes = kNodes) {
  auto run =
      qv::platform::run_process({kServer, "read", "--compact", "--endpoint", setup.endpoint,
                                 "--nodes", nodes, "--timeout", "5"},
                                {{"XDG_RUNTIME_DIR", setup.runtime_dir}}, std::chrono::seconds(60));
  return run && run->exit_code == 0;
}

Setup& setup() {
  static Setup shared = [] {
    g_started = true;
    Setup s;
    s.runtime_dir = (std::filesystem::temp_directory_path() /
                     ("qv-opcua-bench-" + std::to_string(os::current_pid())))
                        .string();
    std::filesystem::create_directories(s.runtime_dir);
    auto demo = os::spawn_with_pipes({kDemo, "--port", "0"}, 1);
    if (!demo) {
      std::fprintf(stderr, "cannot start the demo server: %s\n", demo.error().c_str());
      std::exit(1);
    }
    s.demo_pid = demo->pid;
    (void)demo->input.release();  // kept open for the demo server's lifetime
    auto line =
        os::read_line(demo->replies.get(), 4096, os::Clock::now() + std::chrono::seconds(90));
    if (!line) {
      std::fprintf(stderr, "demo server did not start: %s\n", line.error().c_str());
      std::exit(1);
    }
    s.endpoint = *line;
    auto start = std::chrono::steady_clock::now();
    if (!read_once(s)) {
      std::fprintf(stderr, "first read failed\n");
      std::exit(1);
    }
    s.first_read_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "first read of 10 nodes (owner, worker and session start): %.1f ms\n",
                 s.first_read_ms);
    return s;
  }();
  return shared;
}

void BM_FirstRead(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) state.SetIterationTime(s.first_read_ms / 1000.0);
}
BENCHMARK(BM_FirstRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FollowingRead(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    if (!read_once(s)) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_FollowingRead)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A pipeline's subscribed read: answered from the owner's latest values, with
// the samples since the previous read.
void BM_SubscribedRead(benchmark::State& state) {
  const Setup& s = setup();
  if (!read_once(s, kSubscribedNodes)) state.SkipWithError("first subscribed read failed");
  for (auto _ : state) {
    if (!read_once(s, kSubscribedNodes)) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_SubscribedRead)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The subscribed read as the engine's reader makes it: the same argument vector
// and the same way of starting the program and collecting its output. The
// program is QV_OPCUA_SERVER_CMD when set (an older build, for comparisons),
// else this build's. Reports the median and the 90th percentile of the runs.
void BM_EngineSubscribedRead(benchmark::State& state) {
  const Setup& s = setup();
  auto program = qv::platform::get_env("QV_OPCUA_SERVER_CMD");
  if (!program || program->empty()) qv::platform::set_env("QV_OPCUA_SERVER_CMD", kServer);
  qv::platform::set_env("XDG_RUNTIME_DIR", s.runtime_dir);
  const std::vector<std::string> argv =
      qv::builtins::reader_arguments(s.endpoint, kSubscribedNodes);
  if (!read_once(s, kSubscribedNodes)) state.SkipWithError("first subscribed read failed");
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    qv::platform::CapturedRun run = qv::platform::run_captured_process(argv);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!run.success || run.output.find("\"t\"") == std::string::npos) {
      state.SkipWithError(("read failed: " + run.output).c_str());
      break;
    }
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}
BENCHMARK(BM_EngineSubscribedRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor under every read: starting the program and collecting its output.
void BM_ProgramStartOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto run = qv::platform::run_process({kServer, "--help"}, {}, std::chrono::seconds(60));
    if (!run || run->exit_code != 0) state.SkipWithError("--help failed");
  }
}
BENCHMARK(BM_ProgramStartOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void tear_down() {
  if (!g_started) return;  // no benchmark ran, nothing was started
  Setup& s = setup();
  (void)qv::platform::run_process({kServer, "stop"}, {{"XDG_RUNTIME_DIR", s.runtime_dir}},
                                  std::chrono::seconds(10));
  os::end_child(s.demo_pid, std::chrono::seconds(5));
  std::error_code ignored;
  std::filesystem::remove_all(s.runtime_dir, ignored);
}

}  // namespace

// Its own main: the owner and the demo server must be ended while the process
// can still start programs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  tear_down();
  benchmark::Shutdown();
  return 0;
}
