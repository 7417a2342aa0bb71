#include "fifo_window.h"

#include <algorithm>

namespace qv::steps {

void push_value(FifoWindow& window, double value) {
  if (window.capacity == 0) return;
  if (window.values.size() < window.capacity) {
    window.values.push_back(value);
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

bool WindowStore::push(const void* key, std::size_t capacity, double value,
                       std::vector<double>& out) {
  std::lock_guard guard(lock_);
  FifoWindow& window = windows_[key];
  // A different size under the same key can only be a new plan reusing the
  // address; it starts empty rather than mixing in another node's values.
  if (window.capacity != capacity) window = FifoWindow{capacity, {}, 0};
  if (window.values.capacity() < capacity) window.values.reserve(capacity);
  push_value(window, value);
  if (!window_full(window)) return false;
  out.resize(capacity);
  copy_oldest_first(window, out.data());
  return true;
}

}  // namespace qv::steps
