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
  buffer.workers_seen.store(0, std::memory_order_relaxed);
  buffer.generation = last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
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
