// One plan iteration against a oneTBB flow graph running the same DAG on two
// threads: 1,000 no-op nodes as a chain, a fan-out/fan-in and a random DAG
// with about two incoming edges per node. Prints medians of 101 runs and the
// figures the executor is held to (the command-line benchmark measures the
// same through qv_pipeline_v2 and decides; this one is for profiling):
//   - an iteration at most 2x TBB's run + 150 us (the pool's thread starts);
//   - with 10 us of work per node, at least 1.85x speed-up on 2 threads;
//   - recording every node run ("--trace", "--stats") and writing the trace
//     file after the iteration add about 1 us per node at most, at 2 threads
//     and at every hardware thread.

#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "executor/runtime_storage.h"
#include "executor/scheduler.h"
#include "executor/trace_buffer.h"
#include "observe/trace_file.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 1000;
constexpr int kRuns = 101;

struct Dag {
  std::string name;
  std::vector<std::pair<int, int>> edges;  // from -> to, from < to
};

Dag chain() {
  Dag dag{"chain", {}};
  for (int i = 1; i < kNodes; ++i) dag.edges.emplace_back(i - 1, i);
  return dag;
}

Dag fan_out_fan_in() {
  Dag dag{"fan-out/fan-in", {}};
  for (int i = 1; i < kNodes - 1; ++i) {
    dag.edges.emplace_back(0, i);
    dag.edges.emplace_back(i, kNodes - 1);
  }
  return dag;
}

Dag random_dag() {
  Dag dag{"random", {}};
  std::mt19937 random(42);
  for (int i = 1; i < kNodes; ++i) {
    std::uniform_int_distribution<int> earlier(0, i - 1);
    const int count = i == 1 ? 1 : 2;
    for (int k = 0; k < count; ++k) dag.edges.emplace_back(earlier(random), i);
  }
  return dag;
}

void spin(std::chrono::microseconds work) {
  if (work.count() == 0) return;
  const auto end = Clock::now() + work;
  while (Clock::now() < end) {
  }
}

std::chrono::microseconds node_work{0};

std::int32_t work_call(qv::StepContext*, const qv::Payload*, std::uint64_t, const qv::Payload*,
                       std::uint64_t, qv::Payload*, std::uint64_t) {
  spin(node_work);
  return 0;
}

const qv::StepVTable kVtable{nullptr, "bench", work_call, nullptr};

qv::plan::ExecutionPlan plan_of(const Dag& dag) {
  qv::plan::ExecutionPlan plan;
  plan.nodes.resize(kNodes);
  auto step = std::make_shared<qv::catalog::StepDescriptor>();
  step->inputs.resize(1);
  step->outputs.resize(1);
  for (int i = 0; i < kNodes; ++i) {
    plan.nodes[i].id = "n" + std::to_string(i);
    plan.nodes[i].step_iri = "urn:bench:noop";
    plan.nodes[i].vtable = &kVtable;
    plan.nodes[i].descriptor = step;
  }
  for (const auto& [from, to] : dag.edges) {
    qv::plan::PlanEdge edge;
    edge.index = plan.edges.size();
    edge.source_node_index = from;
    edge.source_port_index = 0;
    edge.target_node_index = to;
    edge.target_port_index = 0;
    plan.nodes[from].out_edges.push_back(static_cast<std::int32_t>(edge.index));
    plan.nodes[to].in_edges.push_back(static_cast<std::int32_t>(edge.index));
    plan.edges.push_back(edge);
  }
  return plan;
}

double time_us(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

double median_us(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(time_us(run));
  return median(times);
}

struct Pair {
  double first = 0;   // median of the first measurement
  double second = 0;  // median of the second
  double delta = 0;   // median of first - second, run by run
  double ratio = 0;   // median of first / second, run by run
};

// Runs both measurements back to back, kRuns times: the machine's state
// (frequency, the other tenants of its cores) changes between runs, so each
// difference and ratio is taken within one run, then the median of those.
Pair paired_us(const std::function<void()>& first, const std::function<void()>& second) {
  std::vector<double> a, b, delta, ratio;
  for (int i = 0; i < kRuns; ++i) {
    a.push_back(time_us(first));
    b.push_back(time_us(second));
    delta.push_back(a.back() - b.back());
    ratio.push_back(a.back() / b.back());
  }
  return {median(a), median(b), median(delta), median(ratio)};
}

// One iteration, median of kRuns after a few to settle the run-time memory.
double executor_us(const Dag& dag, std::uint64_t threads) {
  qv::plan::ExecutionPlan plan = plan_of(dag);
  qv::executor::RuntimeStorage storage;
  const qv::executor::ExecutionOptions options{threads, threads, 1, true, false};
  auto run = [&] {
    if (!qv::executor::run_plan_iteration(plan, options, storage).ok) std::abort();
  };
  for (int i = 0; i < 5; ++i) run();
  return median_us(run);
}

// The iteration recorded (and, with a trace file, written out after it)
// against the same iteration unrecorded, back to back.
Pair recorded_us(const Dag& dag, std::uint64_t threads, bool write_file) {
  qv::plan::ExecutionPlan plan = plan_of(dag);
  qv::executor::RuntimeStorage storage;
  const qv::executor::ExecutionOptions options{threads, threads, 1, true, false};
  qv::executor::TraceBuffer buffer(plan.nodes.size());
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "qv_executor_bench_trace.json";
  auto trace = qv::observe::TraceFile::open(path.string(), plan, 10);
  if (!trace) std::abort();
  Pair pair = paired_us(
      [&] {
        const qv::executor::IterationResult result =
            qv::executor::run_plan_iteration(plan, options, storage, nullptr, &buffer);
        if (!result.ok) std::abort();
        if (write_file && !trace->append(buffer, result)) std::abort();
      },
      [&] {
        if (!qv::executor::run_plan_iteration(plan, options, storage).ok) std::abort();
      });
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return pair;
}

// The TBB side as a user of TBB writes it, and as the command-line benchmark
// of the engine runs it: the process limited to `threads` threads (not an
// arena inside a larger pool), a no-op node that reads no clock, a few runs
// to warm the pool before the median. On a shared machine TBB's time is
// bimodal (a fan-out at 60 or at 450 us, from one process to the next, and
// a process stays in its mode): the best of three graphs is taken here, and
// the command-line benchmark, which takes the best of three processes, is
// the one to trust.
double tbb_once_us(const Dag& dag, int threads) {
  oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(threads));
  oneapi::tbb::flow::graph graph;
  using Node = oneapi::tbb::flow::continue_node<oneapi::tbb::flow::continue_msg>;
  std::vector<std::unique_ptr<Node>> nodes;
  volatile double sink = 0;
  for (int i = 0; i < kNodes; ++i)
    nodes.push_back(std::make_unique<Node>(graph, [&sink](const oneapi::tbb::flow::continue_msg&) {
      if (node_work.count() == 0)
        sink = sink + 1.0;
      else
        spin(node_work);
    }));
  std::vector<bool> has_input(kNodes, false);
  for (const auto& [from, to] : dag.edges) {
    oneapi::tbb::flow::make_edge(*nodes[from], *nodes[to]);
    has_input[to] = true;
  }
  auto run = [&] {
    for (int i = 0; i < kNodes; ++i)
      if (!has_input[i]) nodes[i]->try_put(oneapi::tbb::flow::continue_msg());
    graph.wait_for_all();
  };
  for (int i = 0; i < 5; ++i) run();
  return median_us(run);
}

double tbb_us(const Dag& dag, int threads) {
  double best = tbb_once_us(dag, threads);
  for (int i = 0; i < 2; ++i) best = std::min(best, tbb_once_us(dag, threads));
  return best;
}

// "executor_bench SHAPE" runs only the executor on that shape (chain, fan,
// random), for profilers that count instructions.
int profile_only(const std::string& shape) {
  for (const Dag& dag : {chain(), fan_out_fan_in(), random_dag()}) {
    if (dag.name.rfind(shape, 0) != 0) continue;
    std::printf("%s: %.1f us\n", dag.name.c_str(), executor_us(dag, 2));
    return 0;
  }
  std::fprintf(stderr, "unknown shape '%s'\n", shape.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return profile_only(argv[1]);
  std::printf("no-op nodes, 2 threads (median of %d runs):\n", kRuns);
  std::printf("%-16s %12s %12s %10s %18s\n", "shape", "executor us", "TBB us", "ratio",
              "2x TBB + 150 us");
  for (const Dag& dag : {chain(), fan_out_fan_in(), random_dag()}) {
    node_work = std::chrono::microseconds(0);
    const double ours = executor_us(dag, 2);
    const double tbb = tbb_us(dag, 2);
    std::printf("%-16s %12.1f %12.1f %9.2fx %13.1f %s\n", dag.name.c_str(), ours, tbb, ours / tbb,
                2 * tbb + 150, ours <= 2 * tbb + 150 ? "met" : "over");
  }
  // At two threads and at every hardware thread: recording must not change
  // how the nodes are spread over the workers at either.
  const unsigned hardware = std::max(2u, std::thread::hardware_concurrency());
  for (const unsigned threads : {2u, hardware}) {
    std::printf(
        "\nrecorded iterations, %u threads, no-op nodes (each against the plain one, back to "
        "back):\n",
        threads);
    std::printf("%-16s %12s %12s %16s %12s %16s\n", "shape", "plain us", "recorded us",
                "ns/node added", "+ trace file", "ns/node added");
    for (const Dag& dag : {chain(), fan_out_fan_in(), random_dag()}) {
      node_work = std::chrono::microseconds(0);
      const Pair recorded = recorded_us(dag, threads, false);
      const Pair written = recorded_us(dag, threads, true);
      std::printf("%-16s %12.1f %12.1f %16.0f %12.1f %16.0f\n", dag.name.c_str(), recorded.second,
                  recorded.first, recorded.delta * 1000 / kNodes, written.first,
                  written.delta * 1000 / kNodes);
    }
  }
  std::printf("\n10 us of work per node: speed-up of 2 threads over 1:\n");
  for (const Dag& dag : {fan_out_fan_in(), random_dag()}) {
    node_work = std::chrono::microseconds(10);
    qv::plan::ExecutionPlan plan = plan_of(dag);
    qv::executor::RuntimeStorage storage;
    auto run_on = [&](std::uint64_t threads) {
      const qv::executor::ExecutionOptions options{threads, threads, 1, true, false};
      return [&plan, &storage, options] {
        if (!qv::executor::run_plan_iteration(plan, options, storage).ok) std::abort();
      };
    };
    // One thread and two, back to back in every run.
    const Pair speed_up = paired_us(run_on(1), run_on(2));
    const double tbb_two = tbb_us(dag, 2);
    std::printf("%-16s 1 thread %9.1f us, 2 threads %9.1f us: %.2fx (TBB on 2: %.1f us)\n",
                dag.name.c_str(), speed_up.first, speed_up.second, speed_up.ratio, tbb_two);
  }
  return 0;
}
