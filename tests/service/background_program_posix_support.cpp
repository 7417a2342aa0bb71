/*
 * Gives the service tests their environment, ports and raw loopback connections. A test starts the
 * engine with the changed environment, reads the port the engine chose from its standard error
 * file, and hands that port to the helpers that exchange bytes or flood the server. The helpers
 * keep no state between calls and each socket belongs to one call, which lets many client threads
 * use them at once. Waits for the peer are cut into short polls against a steady clock, so a
 * silent server ends a wait.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "service/background_program.h"

namespace qv::test {

using Clock = std::chrono::steady_clock;

std::vector<platform::EnvChange> engine_env(std::vector<platform::EnvChange> env) {
  env.insert(env.begin(), {"QV_ALLOW_DIRECT_ENGINE", "1"});
  return env;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
  // which. The socket is closed before returning, so the port is not held for the caller; 0 means
  // that a call failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

int wait_for_metrics_port(const std::string& err_path) {
  const std::string marker = "serving metrics on http://127.0.0.1:";
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (std::filesystem::exists(err_path)) {
      const std::string text = read_file(err_path);
      if (const std::size_t at = text.find(marker); at != std::string::npos) {
        // The slash shows that the number is written out in full. Without this check, a line
        // caught after two digits of 9464 would give port 94.
        const std::size_t end = text.find('/', at + marker.size());
        if (end != std::string::npos) return std::stoi(text.substr(at + marker.size()));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds pause,
                         bool stall) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // With a pause, a request of 27 bytes goes out as 13 and then 14.
    const std::size_t first = pause.count() > 0 ? request.size() / 2 : request.size();
    (void)::send(fd, request.data(), first, MSG_NOSIGNAL);
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
      (void)::send(fd, request.data() + first, request.size() - first, MSG_NOSIGNAL);
    }
    // Closes only the sending side: the server sees the end of the request and can still answer. A
    // stalling client skips this, leaving the server to its own time limit.
    if (!stall) ::shutdown(fd, SHUT_WR);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (Clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both keep what
      // came before.
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

bool flood_headers(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
    (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    const Clock::time_point deadline = Clock::now() + limit;
    while (!closed && Clock::now() < deadline) {
      pollfd ready{fd, POLLOUT, 0};
      // A full send buffer is no sign of a close, so the loop tries again until the limit.
      if (::poll(&ready, 1, 100) <= 0) continue;
      // MSG_NOSIGNAL turns a write to a closed connection into an error here; SIGPIPE would end
      // the test process.
      if ((ready.revents & (POLLERR | POLLHUP)) != 0 ||
          ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0)
        closed = true;
    }
  }
  ::close(fd);
  return closed;
}

}  // namespace qv::test
