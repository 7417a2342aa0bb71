/*
 * Gives the tests what needs POSIX calls: signals to a process, its environment from /proc, a
 * request over a Unix socket under another user id, and a loopback port that listens but does not
 * answer. request_as_user forks so that the test process keeps its own identity; the child relays
 * the reply through a pipe and the parent reads it to the end.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "opcua_server/opcua_support.h"

namespace qv::test::opcua {
namespace {

// Runs in the forked child: only async-signal-safe calls until _exit.
[[noreturn]] void connect_and_ask(const std::string& socket_path, unsigned uid,
                                  const std::string& request, int answer_fd) {
  auto answer = [answer_fd](const char* text) {
    ssize_t ignored = ::write(answer_fd, text, std::strlen(text));
    (void)ignored;
  };
  // The group goes first: once the user id is no longer root, changing the group would be refused.
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
    answer("connect failed: setuid");
    ::_exit(1);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Two writes, one text: the parent joins everything from the pipe into one reply.
    answer("connect failed: ");
    answer(std::strerror(errno));
    ::_exit(1);
  }
  // The owner may refuse and close before the request is written; its reply
  // is still there to read.
  ssize_t ignored = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  (void)ignored;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
    ignored = ::write(answer_fd, buffer, static_cast<std::size_t>(got));
  }
  ::_exit(0);
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

void pause_process(int pid) {
  // kill with pid 0 would signal the test's own process group, and a negative pid other groups.
  if (pid > 0) ::kill(pid, SIGSTOP);
}

void resume_process(int pid) {
  if (pid > 0) ::kill(pid, SIGCONT);
}

void kill_process(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

std::vector<std::string> process_environment(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(in, entry, '\0')) entries.push_back(entry);
  return entries;
}

std::string request_as_user(const std::string& socket_path, unsigned uid,
                            const std::string& request_line) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "connect failed: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    connect_and_ask(socket_path, uid, request_line, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  std::string reply;
  char buffer[4096];
  ssize_t got;
  // Ends when no write end of the pipe is open, so the parent has to close its own copy first or
  // it would wait forever.
  while ((got = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

// The port stays 0 in the zeroed address, so the system picks a free one and getsockname tells
// which. Clients can connect through the backlog, but nothing accepts or answers them.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot open a loopback listener");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::test::opcua
