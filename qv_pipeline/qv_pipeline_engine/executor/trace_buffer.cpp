#include "executor/trace_buffer.h"

namespace qv::executor {
namespace {

// Process-wide, so that no two iterations of any buffers share a generation.
std::atomic<std::uint64_t> last_generation{0};

// The worker number a thread took, and in which generation it took it.
thread_local std::uint64_t worker_generation = 0;
thread_local std::uint32_t worker_number = 0;

}  // namespace

TraceBuffer::TraceBuffer(std::size_t count)
    : origin(TraceClock::now()),
      node_count(count),
      nodes(std::make_unique<NodeRunRecord[]>(count)) {}

void begin_recorded_iteration(TraceBuffer& buffer) {
  ++buffer.iteration;
  buffer.times = IterationTimes{};
  buffer.times.begin = trace_now(buffer);
  buffer.iteration_ticks = run_clock_now();
  buffer.iteration_ns = buffer.times.begin;
  if (buffer.iteration == 1) {
    buffer.first_ticks = buffer.iteration_ticks;
    buffer.first_ns = buffer.iteration_ns;
  }
  // The rate from the longest span at hand: the process's own estimate until
  // the run has lasted long enough for the two pairs to say it better.
  constexpr std::int64_t kRateSpanNs = 10'000'000;
  const std::int64_t span_ns = buffer.iteration_ns - buffer.first_ns;
  const std::uint64_t span_ticks = buffer.iteration_ticks - buffer.first_ticks;
  if (span_ns >= kRateSpanNs && span_ticks > 0)
    buffer.ns_per_tick = static_cast<double>(span_ns) / static_cast<double>(span_ticks);
  else
    buffer.ns_per_tick = 1000.0 / static_cast<double>(run_clock_ticks_per_us());
  buffer.converted = false;
  buffer.workers_seen.store(0, std::memory_order_relaxed);
  buffer.generation = last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

void end_recorded_iteration(TraceBuffer& buffer) {
  buffer.times.end = trace_now(buffer);
  if (buffer.converted) return;
  buffer.converted = true;
  // Signed: another core's counter may stand a little behind this one's.
  const auto to_ns = [&buffer](std::int64_t ticks) {
    const auto since =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) - buffer.iteration_ticks);
    return buffer.iteration_ns +
           static_cast<std::int64_t>(static_cast<double>(since) * buffer.ns_per_tick);
  };
  for (std::size_t n = 0; n < buffer.node_count; ++n) {
    NodeRunRecord& record = buffer.nodes[n];
    if (record.iteration == buffer.iteration) {
      record.begin = to_ns(record.begin);
      record.end = to_ns(record.end);
    }
    if (record.ready_iteration == buffer.iteration) record.ready = to_ns(record.ready);
  }
}

std::uint32_t trace_worker(TraceBuffer& buffer) {
  // The generation was written before the pool started, so every worker reads it as it is.
  if (worker_generation != buffer.generation) {
    worker_generation = buffer.generation;
    worker_number = buffer.workers_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return worker_number;
}

}  // namespace qv::executor
