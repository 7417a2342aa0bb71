// The Win32 side of the front end's OS layer.
//
// The "descriptors" of os.h are kernel handle values here (sockets are kernel
// handles too), so they never collide; a small table remembers which ones are
// sockets. Windows has no Unix-domain sockets everywhere this runs, so the
// owner listens on a loopback TCP port and the "socket file" holds that port
// and a random token: only a process that can read the private directory
// knows the token, which stands in for the kernel's peer credentials.
// Paths are narrow texts in the ANSI code page, like the program's arguments.

#define _CRT_RAND_S
#include "platform/windows.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/child.h"
#include "platform/os.h"
#include "platform/os_sides.h"

namespace qv::opcua::os {
namespace {

using system::error_text;

// Which handle values are sockets (value: listening) and the token each
// listener expects.
struct SocketTable {
  std::mutex lock;
  std::map<int, bool> sockets;
  std::map<int, std::string> tokens;
};

SocketTable& table() {
  static SocketTable instance;
  return instance;
}

HANDLE as_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
// Kernel handles keep their meaningful bits in the low 32, also in 64-bit processes.
int handle_fd(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

std::string last_error() { return system::last_error_text(); }

// Lenient: a name that does not convert reaches the system as an empty name,
// which it refuses.
std::wstring wide(const std::string& text) { return system::to_wide(text).value_or(L""); }

constexpr std::size_t kTokenChars = 64;
constexpr std::chrono::milliseconds kTokenWait{1000};
constexpr std::chrono::milliseconds kPipePollStep{10};

std::string socket_error() { return error_text(static_cast<unsigned long>(::WSAGetLastError())); }

bool is_socket(int fd) {
  std::lock_guard guard(table().lock);
  return table().sockets.contains(fd);
}

SOCKET as_socket(int fd) { return static_cast<SOCKET>(fd); }

UniqueFd adopt_socket(SOCKET socket) {
  int fd = static_cast<int>(socket);
  std::lock_guard guard(table().lock);
  table().sockets[fd] = false;
  return UniqueFd(fd);
}

bool close_if_socket(system::NativeHandle handle) noexcept;

std::expected<void, std::string> start_sockets() {
  static const int code = [] {
    WSADATA data;
    // Before the first socket: the one holder closes sockets with their own call.
    system::set_socket_closer(close_if_socket);
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (code != 0) return std::unexpected("cannot start Winsock: " + error_text(code));
  return {};
}

SOCKET new_socket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

bool set_nonblocking(SOCKET socket) {
  u_long on = 1;
  return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7fffffff));
}

// A pipe is readable with data waiting or once the writer has gone.
bool pipe_readable(int fd) {
  DWORD available = 0;
  if (!::PeekNamedPipe(as_handle(fd), nullptr, 0, nullptr, &available, nullptr)) return true;
  return available > 0;
}

}  // namespace

bool side::wait_for(int fd, bool write, Clock::time_point deadline) {
  if (is_socket(fd)) {
    WSAPOLLFD item{as_socket(fd), static_cast<short>(write ? POLLWRNORM : POLLRDNORM), 0};
    return ::WSAPoll(&item, 1, remaining_ms(deadline)) != 0;  // errors: the next call reports
  }
  if (write) return true;  // pipe writes block in WriteFile
  while (!pipe_readable(fd)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPipePollStep);
  }
  return true;
}

namespace {

std::string random_token() {
  std::string token;
  constexpr char kDigits[] = "0123456789abcdef";
  while (token.size() < kTokenChars) {
    unsigned value = 0;
    if (rand_s(&value) != 0) value = static_cast<unsigned>(std::rand());
    for (int i = 0; i < 8 && token.size() < kTokenChars; ++i, value >>= 4) {
      token.push_back(kDigits[value & 15]);
    }
  }
  return token;
}

// Stands for the SID of a user or group in the places os.h has a user id.
unsigned sid_id(PSID sid) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  auto* bytes = static_cast<const unsigned char*>(sid);
  for (DWORD i = 0; i < ::GetLengthSid(sid); ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

// The token's user, whose SID stands for the user id, and the default owner
// of the objects it creates.
struct TokenSids {
  std::vector<unsigned char> user;
  std::vector<unsigned char> owner;
};

const TokenSids& token_sids() {
  static const TokenSids sids = [] {
    TokenSids result;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return result;
    auto query = [&](TOKEN_INFORMATION_CLASS kind, std::vector<unsigned char>& out) {
      DWORD size = 0;
      ::GetTokenInformation(token, kind, nullptr, 0, &size);
      std::vector<unsigned char> buffer(size);
      if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) return;
      PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                   : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
      auto* bytes = static_cast<unsigned char*>(sid);
      out.assign(bytes, bytes + ::GetLengthSid(sid));
    };
    query(TokenUser, result.user);
    query(TokenOwner, result.owner);
    ::CloseHandle(token);
    return result;
  }();
  return sids;
}

// Anyone besides the owner, this user and the system's own accounts who is
// allowed in counts as "group and others" of a POSIX mode.
unsigned mode_of(PSID owner, PACL dacl) {
  if (dacl == nullptr) return 0777;  // no DACL: everybody may do anything
  const TokenSids& self = token_sids();
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    bool trusted = ::EqualSid(sid, owner) ||
                   (!self.user.empty() &&
                    ::EqualSid(sid, PSID(const_cast<unsigned char*>(self.user.data())))) ||
                   ::IsWellKnownSid(sid, WinLocalSystemSid) ||
                   ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    if (!trusted) return 0777;
  }
  return 0700;
}

// The holder's closer of this layer's sockets (see start_sockets).
bool close_if_socket(system::NativeHandle handle) noexcept {
  const int fd = static_cast<int>(handle);
  bool socket = false;
  {
    std::lock_guard guard(table().lock);
    socket = table().sockets.erase(fd) != 0;
    table().tokens.erase(fd);
  }
  if (socket) ::closesocket(as_socket(fd));
  return socket;
}

}  // namespace

unsigned current_uid() {
  const TokenSids& sids = token_sids();
  return sids.user.empty() ? 0 : sid_id(PSID(const_cast<unsigned char*>(sids.user.data())));
}

int current_pid() { return static_cast<int>(::GetCurrentProcessId()); }

std::expected<PathInfo, std::string> path_info(const std::string& path) {
  std::wstring name = wide(path);
  DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathInfo{};
    return std::unexpected("cannot inspect '" + path + "': " + error_text(code));
  }
  PathInfo info{true, (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, 0, 0};
  if (info.is_symlink) return info;  // refused whatever it leads to
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    return std::unexpected("cannot inspect '" + path + "': " + error_text(code));
  }
  // What this user creates may be owned by its token's default owner instead
  // (the Administrators group when elevated): both count as this user.
  const TokenSids& self = token_sids();
  auto is = [&](const std::vector<unsigned char>& sid) {
    return !sid.empty() && ::EqualSid(owner, PSID(const_cast<unsigned char*>(sid.data())));
  };
  info.uid = owner == nullptr ? 0 : is(self.user) || is(self.owner) ? current_uid() : sid_id(owner);
  info.mode = mode_of(owner, dacl);
  ::LocalFree(descriptor);
  return info;
}

std::expected<void, std::string> make_private_directory(const std::string& path) {
  // The equivalent of mode 0700: a protected DACL that lets in this user only.
  const TokenSids& sids = token_sids();
  if (sids.user.empty()) {
    return std::unexpected("cannot create '" + path + "': this process's user is unknown");
  }
  PSID user = PSID(const_cast<unsigned char*>(sids.user.data()));
  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
  std::vector<unsigned char> acl_storage(acl_size);
  auto* acl = reinterpret_cast<PACL>(acl_storage.data());
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, user) ||
      !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return std::unexpected("cannot create '" + path + "': " + last_error());
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  if (!::CreateDirectoryW(wide(path).c_str(), &security) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected("cannot create '" + path + "': " + last_error());
  }
  return {};
}

std::expected<UniqueFd, ConnectError> connect_local(const std::string& path) {
  if (auto started = start_sockets(); !started) {
    return std::unexpected(ConnectError{false, started.error()});
  }
  // No "socket file" means nobody listens, as a missing Unix socket would.
  auto info = path_info(path);
  if (!info) return std::unexpected(ConnectError{false, info.error()});
  if (!info->exists) {
    return std::unexpected(ConnectError{
        true, "cannot connect to '" + path + "': " + error_text(ERROR_FILE_NOT_FOUND)});
  }
  std::istringstream text(read_text_file(path).value_or(""));
  unsigned port = 0;
  std::string token;
  if (!(text >> port >> token) || port == 0 || port > 65535 || token.size() != kTokenChars) {
    return std::unexpected(
        ConnectError{false, "cannot connect to '" + path + "': it holds no owner's address"});
  }
  SOCKET raw = new_socket();
  if (raw == INVALID_SOCKET)
    return std::unexpected(ConnectError{false, "socket: " + socket_error()});
  UniqueFd fd = adopt_socket(raw);
  // Connecting without waiting: Windows retries a refused loopback connection
  // for about a second, and an owner that listens accepts at once.
  set_nonblocking(raw);
  sockaddr_in address = loopback(static_cast<unsigned short>(port));
  if (::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    int code = ::WSAGetLastError();
    return std::unexpected(ConnectError{code == WSAECONNREFUSED,
                                        "cannot connect to '" + path + "': " + error_text(code)});
  }
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(raw, &writable);
  FD_SET(raw, &failed);
  timeval limit{0, 500 * 1000};
  int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready <= 0 || FD_ISSET(raw, &failed)) {
    int code = WSAECONNREFUSED;
    int size = sizeof(code);
    if (ready > 0) ::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size);
    return std::unexpected(ConnectError{code == WSAECONNREFUSED,
                                        "cannot connect to '" + path + "': " + error_text(code)});
  }
  if (auto sent = write_all(fd.get(), token + "\n", Clock::now() + kTokenWait); !sent) {
    return std::unexpected(
        ConnectError{false, "cannot connect to '" + path + "': " + sent.error()});
  }
  return fd;
}

std::expected<UniqueFd, std::string> listen_local(const std::string& path) {
  if (auto started = start_sockets(); !started) return std::unexpected(started.error());
  SOCKET raw = new_socket();
  if (raw == INVALID_SOCKET) return std::unexpected("socket: " + socket_error());
  UniqueFd fd = adopt_socket(raw);
  // Nobody else may bind the port while this owner holds it.
  BOOL exclusive = TRUE;
  ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof(exclusive));
  sockaddr_in address = loopback(0);
  int size = sizeof(address);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::unexpected("cannot bind '" + path + "': " + socket_error());
  }
  if (::listen(raw, 64) != 0) return std::unexpected("listen: " + socket_error());
  set_nonblocking(raw);
  // Written aside and moved into place, so a front end never reads half of it.
  std::string token = random_token();
  std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << ntohs(address.sin_port) << ' ' << token << '\n';
    if (!out.flush()) return std::unexpected("cannot write '" + temporary + "'");
  }
  if (!::MoveFileExW(wide(temporary).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    std::string reason = last_error();
    ::DeleteFileW(wide(temporary).c_str());
    return std::unexpected("cannot bind '" + path + "': " + reason);
  }
  std::lock_guard guard(table().lock);
  table().sockets[fd.get()] = true;
  table().tokens[fd.get()] = token;
  return fd;
}

std::expected<Peer, AcceptError> accept_peer(int listen_fd) {
  SOCKET raw = ::accept(as_socket(listen_fd), nullptr, nullptr);
  if (raw == INVALID_SOCKET) {
    int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNRESET) {
      return std::unexpected(AcceptError{});
    }
    bool lasting = code == WSAEMFILE || code == WSAENOBUFS;
    return std::unexpected(AcceptError{lasting, "accept: " + error_text(code)});
  }
  UniqueFd fd = adopt_socket(raw);
  set_nonblocking(raw);
  std::string expected;
  {
    std::lock_guard guard(table().lock);
    expected = table().tokens[listen_fd] + "\n";
  }
  // Exactly the token's bytes: whatever follows is the request, left for the reader.
  std::string got;
  auto deadline = Clock::now() + kTokenWait;
  while (got.size() < expected.size()) {
    if (!side::wait_for(fd.get(), false, deadline)) {
      return std::unexpected(AcceptError{false, "accept: the peer sent no token in time"});
    }
    auto read = side::receive(fd.get(), got, expected.size() - got.size());
    if (!read || *read == side::Received::kEnd) {
      return std::unexpected(AcceptError{false, "accept: the peer left before sending its token"});
    }
  }
  // Without the token the peer could not read the private directory: another user.
  unsigned uid = got == expected ? current_uid() : ~current_uid();
  return Peer{std::move(fd), uid};
}

bool wait_readable(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  // Sockets wait in WSAPoll; pipes cannot, so they are looked at in short steps.
  std::vector<WSAPOLLFD> sockets;
  std::vector<std::size_t> socket_items, pipe_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].readable = false;
    if (is_socket(items[i].fd)) {
      sockets.push_back(WSAPOLLFD{as_socket(items[i].fd), POLLRDNORM, 0});
      socket_items.push_back(i);
    } else {
      pipe_items.push_back(i);
    }
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    bool any = false;
    for (std::size_t i : pipe_items) any |= items[i].readable = pipe_readable(items[i].fd);
    int step = any                  ? 0
               : pipe_items.empty() ? remaining_ms(deadline)
                                    : std::min<int>(remaining_ms(deadline), kPipePollStep.count());
    if (!sockets.empty()) {
      int ready = ::WSAPoll(sockets.data(), static_cast<ULONG>(sockets.size()), step);
      if (ready < 0) return false;
      for (std::size_t k = 0; k < sockets.size(); ++k) {
        if ((sockets[k].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0) {
          items[socket_items[k]].readable = true;
          any = true;
        }
      }
    } else if (step > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
    if (any || Clock::now() >= deadline) return true;
  }
}

std::expected<side::Received, std::string> side::receive(int fd, std::string& buffer,
                                                         std::size_t most) {
  char chunk[16384];
  most = std::min(most, sizeof(chunk));
  if (is_socket(fd)) {
    int got = ::recv(as_socket(fd), chunk, static_cast<int>(most), 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return Received::kSome;
    }
    if (got == 0) return Received::kEnd;
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return Received::kNothing;
    return std::unexpected(socket_error());
  }
  // A pipe read waits for data: only what PeekNamedPipe says is there is read.
  DWORD available = 0;
  if (!::PeekNamedPipe(as_handle(fd), nullptr, 0, nullptr, &available, nullptr)) {
    return Received::kEnd;
  }
  if (available == 0) return Received::kNothing;
  DWORD got = 0;
  if (!::ReadFile(as_handle(fd), chunk, std::min<DWORD>(available, static_cast<DWORD>(most)), &got,
                  nullptr) ||
      got == 0) {
    return Received::kEnd;
  }
  buffer.append(chunk, got);
  return Received::kSome;
}

std::expected<std::size_t, std::string> side::send_some(int fd, std::string_view data) {
  const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
  if (!is_socket(fd)) {
    // Pipe writes block in WriteFile.
    DWORD written = 0;
    if (!::WriteFile(as_handle(fd), data.data(), static_cast<DWORD>(chunk), &written, nullptr)) {
      return std::unexpected(last_error());
    }
    return written;
  }
  int written = ::send(as_socket(fd), data.data(), chunk, 0);
  if (written > 0) return static_cast<std::size_t>(written);
  if (written < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return std::unexpected(socket_error());
}

std::expected<side::ChildPipe, std::string> side::child_pipe(bool child_reads) {
  // Both ends are made inheritable, ours then not: the child's end is handed
  // over by child.h's explicit list and closed here once the child started.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) {
    return std::unexpected("pipe: " + last_error());
  }
  HANDLE mine = child_reads ? write_end : read_end;
  ::SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
  return ChildPipe{UniqueFd(handle_fd(mine)),
                   system::UniqueHandle(
                       reinterpret_cast<system::NativeHandle>(child_reads ? read_end : write_end))};
}

const std::chrono::milliseconds side::kKilledChildWait{5000};

std::string exec_program(const std::vector<std::string>& argv) {
  // No exec here: run the program with this console and these standard
  // handles, wait, and leave with its exit status. Ctrl+C reaches both; this
  // process ignores it once the child runs (a child would inherit the
  // ignoring), so the child's own ending decides the status.
  system::ChildStart start;
  start.argv = argv;
  start.console_window = true;
  auto child = system::start_child(start);
  if (!child) return "cannot start '" + argv[0] + "': " + child.error().text;
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  auto exit = system::collect_child(*child, std::chrono::milliseconds(-1));
  std::fflush(nullptr);
  std::exit(exit && exit->how == system::ChildExit::How::kExited ? exit->code : 1);
}

// spawn_detached hands the owner only its two standard handles; nothing else
// was inherited to close.
void close_inherited_descriptors() {}

// Writes to a closed pipe or socket fail with an error here; no signal comes.
void ignore_broken_pipes() {}

// Windows keeps no soft and hard resource limits to raise.
std::vector<std::string> raise_soft_limits() { return {}; }

}  // namespace qv::opcua::os
