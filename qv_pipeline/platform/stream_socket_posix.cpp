/*
 * Moves bytes over a connected socket passed in by the caller, polling for readiness before each
 * transfer so that a silent peer yields -1. The transfers and the readiness questions share one
 * wait, and no state is kept between calls.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/stream_socket.h"

namespace qv::platform {
namespace {

bool wait_for(std::intptr_t socket, short events, std::chrono::milliseconds timeout) {
  pollfd ready{static_cast<int>(socket), events, 0};
  // poll takes a negative time as no limit, so a timeout of -5 ms becomes 0, a check that returns
  // at once.
  const int wait = static_cast<int>(std::max<std::int64_t>(0, timeout.count()));
  int result = 0;
  do {
    result = ::poll(&ready, 1, wait);
  } while (result < 0 && errno == EINTR);
  // An error or hang-up also counts as ready; the recv or send that follows then reports it.
  return result > 0;
}

}  // namespace

std::int64_t receive_some(std::intptr_t socket, char* buffer, std::size_t size,
                          std::chrono::milliseconds timeout) {
  if (!wait_for(socket, POLLIN, timeout)) return -1;
  ssize_t got = 0;
  do {
    got = ::recv(static_cast<int>(socket), buffer, size, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::int64_t send_some(std::intptr_t socket, const char* data, std::size_t size,
                       std::chrono::milliseconds timeout) {
  if (!wait_for(socket, POLLOUT, timeout)) return -1;
  ssize_t sent = 0;
  do {
    // Without MSG_NOSIGNAL, writing to a peer that has closed could raise SIGPIPE, which by
    // default ends the process; here it comes back as -1.
    sent = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

bool socket_readable(std::intptr_t socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLIN, timeout);
}

bool socket_writable(std::intptr_t socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLOUT, timeout);
}

SocketAddress socket_address(std::intptr_t socket, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  const int got = peer ? ::getpeername(static_cast<int>(socket), raw, &length)
                       : ::getsockname(static_cast<int>(socket), raw, &length);
  if (got != 0) return {};
  char host[NI_MAXHOST], service[NI_MAXSERV];
  // The numeric flags avoid a name lookup and make the service text a plain decimal, such as
  // "8080", for atoi.
  if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  return {host, std::atoi(service)};
}

void reuse_address_only(std::intptr_t socket) noexcept {
  const int yes = 1;
  (void)::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// shutdown ends the connection even while a duplicate descriptor keeps the socket open, which
// close alone would not do.
void close_stream_socket(std::intptr_t socket) noexcept {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

}  // namespace qv::platform
