#pragma once

// The window buffer's memory: the last `capacity` values of one node, kept
// across plan iterations as the node's state.

#include <cstddef>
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

// An empty window for `capacity` values, its memory taken at once.
[[nodiscard]] FifoWindow make_window(std::size_t capacity);

}  // namespace qv::steps
