#pragma once

// The small helpers every part of the platform library builds on: error
// texts, the holder of a descriptor or handle, the program's own path, Windows
// command-line quoting and text conversion. system_posix.cpp and
// system_win32.cpp hold the two sides, system_common.cpp what needs no OS
// call. No OS type appears here, so callers stay free of OS headers.
//
// Every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::system {

// The system's text for an error code: an errno value on POSIX, a
// GetLastError or WSAGetLastError value on Windows. Never empty.
[[nodiscard]] std::string error_text(unsigned long code);

// The calling thread's last error code (errno, GetLastError).
[[nodiscard]] unsigned long last_error_code();

// error_text(last_error_code()).
[[nodiscard]] std::string last_error_text();

// A native handle held as an integer: a file descriptor on POSIX, a HANDLE's
// value on Windows. -1 holds nothing (INVALID_HANDLE_VALUE on Windows).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// Closes a native handle; nothing to close is fine.
void close_handle(NativeHandle handle) noexcept;

// Closes the handle when it is a socket of the layer that set it (Windows
// closes sockets with their own call) and says whether it was; set once by
// that layer. close_handle asks it first.
using SocketCloser = bool (*)(NativeHandle handle) noexcept;
void set_socket_closer(SocketCloser closer) noexcept;

// Owns one resource and gives it back to the system when it goes away.
// `Traits` names the value type, the value that holds nothing and how to
// release it, so one holder serves descriptors, handles and sockets.
template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() = default;
  explicit UniqueResource(Value value) noexcept : value_(value) {}
  ~UniqueResource() { reset(); }
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  [[nodiscard]] Value get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return Traits::valid(value_); }
  // Gives up ownership without releasing.
  Value release() noexcept { return std::exchange(value_, Traits::kNone); }
  // Releases what it holds, then holds `value`.
  void reset(Value value = Traits::kNone) noexcept {
    Value old = std::exchange(value_, value);
    if (Traits::valid(old)) Traits::close(old);
  }

 private:
  Value value_ = Traits::kNone;
};

struct NativeHandleTraits {
  using Value = NativeHandle;
  static constexpr Value kNone = kNoHandle;
  // Windows also answers some failures with a null handle.
  static bool valid(Value value) noexcept {
#ifdef _WIN32
    return value != kNoHandle && value != 0;
#else
    return value >= 0;
#endif
  }
  static void close(Value value) noexcept { close_handle(value); }
};

// A file descriptor or a Windows handle.
using UniqueHandle = UniqueResource<NativeHandleTraits>;

// Full path of the running program's own file; nothing when it cannot be
// told (the reason is then last_error_text()).
[[nodiscard]] std::optional<std::string> executable_path();

// Whether the standard error stream is a terminal (for progress lines that
// rewrite themselves).
[[nodiscard]] bool stderr_is_terminal();

// One argument quoted for a Windows command line, the inverse of the C
// runtime's argument splitting: the text in double quotes, backslashes doubled
// where a quote or the closing quote follows them, inner quotes escaped; an
// empty text gives "". Pure text work, the same on every side.
[[nodiscard]] std::string quote_argument(std::string_view text);
[[nodiscard]] std::wstring quote_argument(std::wstring_view text);

// The arguments quoted and joined by spaces: a Windows command line.
[[nodiscard]] std::string command_line(const std::vector<std::string>& argv);

#ifdef _WIN32
// Conversions between the ANSI code page, in which the programs keep their
// texts, and the wide texts of the wide-character calls. A strict conversion
// fails on bytes that do not convert, so that a name cannot turn into
// another; a lenient one lets the system substitute. Nothing on failure; an
// empty text converts to an empty text.
enum class Conversion { kLenient, kStrict };
[[nodiscard]] std::optional<std::wstring> to_wide(std::string_view text,
                                                  Conversion conversion = Conversion::kLenient);
[[nodiscard]] std::string to_narrow(std::wstring_view text);

// A wide command line: each argument converted leniently, then quoted.
[[nodiscard]] std::wstring wide_command_line(const std::vector<std::string>& argv);
#endif

}  // namespace qv::system
