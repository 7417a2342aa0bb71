// The Win32 side of the shared OS helpers.

#include "platform/windows.h"

#include <io.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/system.h"

namespace qv::system {

// Gives the shared helpers their Win32 form: error texts, handle closing, text conversion and the
// program's path. The conversions ask the system for the size first and fill a buffer of that size
// second; command-line building and the path lookup go through them. One process-wide closer, once
// set, gets the first look at a handle to be closed. An error code without a system text still
// gives a message with its number.
std::string error_text(unsigned long code) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
      nullptr);
  std::string message = length != 0 && text != nullptr ? std::string(text, length) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, so it is freed here once
  // copied.
  if (text != nullptr) ::LocalFree(text);
  // The system's texts end in a line break, which a message goes on after.
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

unsigned long last_error_code() { return ::GetLastError(); }

namespace {
std::atomic<SocketCloser> socket_closer{nullptr};
}  // namespace

void set_socket_closer(SocketCloser closer) noexcept { socket_closer.store(closer); }

void close_handle(NativeHandle handle) noexcept {
  if (!NativeHandleTraits::valid(handle)) return;
  // A closer that returns true has already closed the handle; closing it again could hit an
  // unrelated handle that has since been given the same value.
  if (SocketCloser closer = socket_closer.load(); closer != nullptr && closer(handle)) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

std::optional<std::wstring> to_wide(std::string_view text, Conversion conversion) {
  // The system call rejects a length of 0, which would pass for a failed conversion.
  if (text.empty()) return std::wstring();
  const DWORD flags = conversion == Conversion::kStrict ? MB_ERR_INVALID_CHARS : 0;
  const int size =
      ::MultiByteToWideChar(CP_ACP, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_ACP, flags, text.data(), static_cast<int>(text.size()), wide.data(),
                        size);
  return wide;
}

std::string to_narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

std::wstring wide_command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line.push_back(L' ');
    // An argument that fails to convert becomes "" and so keeps its place; those after it do not
    // shift.
    line += quote_argument(to_wide(argument).value_or(L""));
  }
  return line;
}

bool stderr_is_terminal() { return ::_isatty(::_fileno(stderr)) != 0; }

std::optional<std::string> executable_path() {
  // The wide call, grown until the path fits: a long path is not cut off.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A cut-off path returns the full buffer size, so only a smaller length proves the path whole:
    // 260 returned for 260 characters doubles the buffer to 520.
    if (length < buffer.size()) {
      buffer.resize(length);
      std::string narrow = to_narrow(buffer);
      // to_narrow answers failure with an empty text, which must not pass for a path.
      if (narrow.empty()) return std::nullopt;
      return narrow;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qv::system
