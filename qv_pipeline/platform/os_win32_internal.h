#pragma once

// What the two files of the front end's Win32 side share; nothing else
// includes it.

#include "platform/windows.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/system.h"

namespace qv::opcua::os::win32 {

// Which handle values are sockets, the token each listener expects, and the
// children started here.
struct HandleTable {
  std::mutex lock;
  std::map<int, bool> sockets;  // value: listening
  std::map<int, std::string> tokens;
  std::map<int, HANDLE> children;  // pid -> process handle, until end_child
};

HandleTable& table();

inline HANDLE as_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
// Kernel handles keep their meaningful bits in the low 32, also in 64-bit processes.
inline int handle_fd(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

inline std::string last_error() { return system::last_error_text(); }

// Lenient: a name that does not convert reaches the system as an empty name,
// which it refuses.
inline std::wstring wide(const std::string& text) { return system::to_wide(text).value_or(L""); }

}  // namespace qv::opcua::os::win32
