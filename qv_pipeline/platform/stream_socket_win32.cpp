#include "platform/stream_socket.h"

// The Windows build has no HTTP server library (none is packaged for MinGW),
// so nothing hands this side a socket; every call fails.

namespace qv::platform {

std::int64_t receive_some(std::intptr_t, char*, std::size_t, std::chrono::milliseconds) {
  return -1;
}

std::int64_t send_some(std::intptr_t, const char*, std::size_t, std::chrono::milliseconds) {
  return -1;
}

bool socket_readable(std::intptr_t, std::chrono::milliseconds) { return false; }

bool socket_writable(std::intptr_t, std::chrono::milliseconds) { return false; }

SocketAddress socket_address(std::intptr_t, bool) { return {}; }

void reuse_address_only(std::intptr_t) noexcept {}

void close_stream_socket(std::intptr_t) noexcept {}

}  // namespace qv::platform
