#pragma once

// Reading and writing a connected stream socket that another library
// accepted (the metrics endpoint's HTTP server), each call bounded in time.
// Only builds with that HTTP server library call it, and the Windows build has
// none (it is not packaged for MinGW): there is no Windows side.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::platform {

// Up to `size` bytes, once some arrive within the time: their count, 0 at the
// end of the stream, -1 on an error or when none came. Any thread.
[[nodiscard]] std::int64_t receive_some(std::intptr_t socket, char* buffer, std::size_t size,
                                        std::chrono::milliseconds timeout);

// Sends what the socket takes within the time: the count, -1 on an error or
// when it took nothing. Any thread.
[[nodiscard]] std::int64_t send_some(std::intptr_t socket, const char* data, std::size_t size,
                                     std::chrono::milliseconds timeout);

// Whether bytes (or the end of the stream) can be read, or written, within
// the time. Any thread.
[[nodiscard]] bool socket_readable(std::intptr_t socket, std::chrono::milliseconds timeout);
[[nodiscard]] bool socket_writable(std::intptr_t socket, std::chrono::milliseconds timeout);

// The numeric address and port of the peer (or of this end); empty and 0 when
// unknown. Any thread.
struct SocketAddress {
  std::string ip;
  int port = 0;
};
[[nodiscard]] SocketAddress socket_address(std::intptr_t socket, bool peer);

// Lets a listening socket bind an address whose old connections still wait
// out their close, and nothing more: no second listener may share the port.
// Any thread, before the bind.
void reuse_address_only(std::intptr_t socket) noexcept;

// Ends both directions and closes the socket. Any thread.
void close_stream_socket(std::intptr_t socket) noexcept;

}  // namespace qv::platform
