/*
 * Fills a vector up to its capacity, then overwrites it in a circle, so dropping the oldest value
 * moves none of the others. Copying out undoes that rotation.
 */
#include "fifo_window.h"

#include <algorithm>

namespace qv::steps {

void push_value(FifoWindow& window, double value) {
  if (window.capacity == 0) return;
  if (window.values.size() < window.capacity) {
    window.values.push_back(value);
    // With capacity 3, the third push gives 3 % 3 = 0, so the fourth value replaces the first.
    window.next = window.values.size() % window.capacity;
    return;
  }
  window.values[window.next] = value;
  window.next = (window.next + 1) % window.capacity;
}

bool window_full(const FifoWindow& window) {
  return window.capacity > 0 && window.values.size() == window.capacity;
}

void copy_oldest_first(const FifoWindow& window, double* out) {
  if (!window_full(window)) {
    std::copy(window.values.begin(), window.values.end(), out);
    return;
  }
  const auto split = window.values.begin() + static_cast<std::ptrdiff_t>(window.next);
  out = std::copy(split, window.values.end(), out);
  std::copy(window.values.begin(), split, out);
}

FifoWindow make_window(std::size_t capacity) {
  FifoWindow window{capacity, {}, 0};
  window.values.reserve(capacity);
  return window;
}

}  // namespace qv::steps
