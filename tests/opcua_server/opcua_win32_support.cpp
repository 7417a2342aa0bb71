// The Windows side of the OPC UA test helpers.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "opcua_server/opcua_support.h"

namespace qv::test::opcua {

// With false here, the test that acts as another user skips itself, and the directory cases that
// need root are passed over.
bool running_as_root() { return false; }

// The tests that stop processes or read their environment skip on Windows.
void pause_process(int) {}
void resume_process(int) {}
std::vector<std::string> process_environment(int) { return {}; }

// The exit code 1 given here is what the killed-worker test looks for in the owner's log, as "exit
// status 1".
void kill_process(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  // A pid that cannot be opened, such as one that no longer exists, is passed over silently.
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

std::string request_as_user(const std::string&, unsigned, const std::string&) {
  return "connect failed: acting as another user is not supported on Windows";
}

SilentListener::SilentListener() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("cannot start Winsock");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  // The zeroed port lets bind pick a free one, which getsockname writes back into address. Nothing
  // calls accept, so clients connect into the backlog and wait.
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot open a loopback listener");
  }
  fd_ = static_cast<int>(s);
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
}

}  // namespace qv::test::opcua
