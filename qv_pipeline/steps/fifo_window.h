#pragma once

// The window buffer's memory: the last `capacity` values, per node, kept
// across plan iterations.

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

namespace qv::steps {

// A ring of at most `capacity` values; `next` is where the next value goes,
// which once the ring is full is also the oldest value.
struct FifoWindow {
  std::size_t capacity = 0;
  std::vector<double> values;
  std::size_t next = 0;
};

// Appends the value, dropping the oldest one when the window is full.
void push_value(FifoWindow& window, double value);

bool window_full(const FifoWindow& window);

// The values oldest first; `out` holds window.values.size() doubles.
void copy_oldest_first(const FifoWindow& window, double* out);

// Windows of every window node, keyed by something that identifies the node
// for the plan's life (the step uses the address of the node's parameter
// array). Safe to call from several threads at once.
class WindowStore {
 public:
  // Adds the value to the key's window (a new window, or a fresh one when the
  // capacity changed) and, once it holds `capacity` values, puts them oldest
  // first into `out` and returns true.
  bool push(const void* key, std::size_t capacity, double value, std::vector<double>& out);

 private:
  std::mutex lock_;
  std::map<const void*, FifoWindow> windows_;
};

}  // namespace qv::steps
