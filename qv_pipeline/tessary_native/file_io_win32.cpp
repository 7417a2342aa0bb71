// The Win32 side of the store's file seam: the only file of the library that
// includes an OS header. Paths arrive as narrow texts in the ANSI code page,
// the code page the engine hands its workspace directory over in, and go to
// the wide-character calls so that no name is limited by the narrow API.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "tessary_native/fault_injection.h"
#include "tessary_native/file_io.h"

namespace qv::tessary {
namespace {

// A failed call: either the system's own code or one the test hook injected.
// Injected codes are errno-style, so they are worded by the C++ library as on
// the POSIX side; real ones by the system's message table.
struct Fault {
  unsigned long code = 0;
  bool injected = false;
  explicit operator bool() const { return code != 0; }
};

Fault system_fault(unsigned long code) { return Fault{code, false}; }
Fault last_fault() { return system_fault(::GetLastError()); }

std::optional<Fault> injected(FileOperation operation) {
  if (int code = injected_fault(operation)) return Fault{static_cast<unsigned long>(code), true};
  return std::nullopt;
}

std::string system_message(unsigned long code) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
      nullptr);
  std::string message = length != 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

std::string failure(const std::string& what, const std::string& path, Fault fault) {
  const std::string reason = fault.injected
                                 ? std::system_category().message(static_cast<int>(fault.code))
                                 : system_message(fault.code);
  return "cannot " + what + " '" + path + "': " + reason;
}

// MB_ERR_INVALID_CHARS: a name that does not convert must fail, not turn
// into a different file.
std::expected<std::wstring, Fault> wide(const std::string& path) {
  if (path.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(),
                                         static_cast<int>(path.size()), nullptr, 0);
  if (size <= 0) return std::unexpected(last_fault());
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        result.data(), size);
  return result;
}

HANDLE native(const OutputFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

bool is_directory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Fault make_one_directory(const std::string& path) {
  if (auto fault = injected(FileOperation::kMakeDirectory)) return *fault;
  auto name = wide(path);
  if (!name) return name.error();
  if (::CreateDirectoryW(name->c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  // An existing directory is what we wanted; a file in the way is not one.
  if (is_directory(*name)) return {};
  return system_fault(error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
}

// Where the parent's name ends, or npos at a drive or share root.
std::size_t parent_end(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos || separator == 0) return std::string::npos;
  if (separator == 2 && path[1] == ':') return separator + 1;  // "C:\" keeps its separator
  return separator;
}

}  // namespace

std::expected<void, std::string> make_directories(const std::string& path) {
  // Walk up to the nearest existing directory, then create downwards: only
  // missing directories cost a system call.
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty()) {
    auto name = wide(current);
    if (!name) return std::unexpected(failure("create directory", current, name.error()));
    if (is_directory(*name)) break;
    missing.push_back(current);
    const std::size_t end = parent_end(current);
    if (end == std::string::npos || end >= current.size()) break;
    current.resize(end);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Fault fault = make_one_directory(*it)) {
      return std::unexpected(failure("create directory", *it, fault));
    }
  }
  return {};
}

std::expected<OutputFile, std::string> create_new_file(const std::string& path) {
  if (auto fault = injected(FileOperation::kCreateFile)) {
    return std::unexpected(failure("create file", path, *fault));
  }
  auto name = wide(path);
  if (!name) return std::unexpected(failure("create file", path, name.error()));
  // Not inheritable, like O_CLOEXEC; others may read it meanwhile, as on POSIX.
  HANDLE handle = ::CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(failure("create file", path, last_fault()));
  }
  return OutputFile{reinterpret_cast<std::intptr_t>(handle), path};
}

std::expected<void, std::string> write_all(const OutputFile& file,
                                           std::span<const std::uint8_t> bytes) {
  // WriteFile takes a 32-bit count: larger buffers go in pieces.
  constexpr std::size_t kMaxChunk = 1u << 30;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (auto fault = injected(FileOperation::kWrite)) {
      return std::unexpected(failure("write to", file.path, *fault));
    }
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, kMaxChunk));
    DWORD written = 0;
    if (!::WriteFile(native(file), bytes.data() + done, chunk, &written, nullptr)) {
      return std::unexpected(failure("write to", file.path, last_fault()));
    }
    done += written;
  }
  return {};
}

std::expected<void, std::string> sync_file(const OutputFile& file) {
  if (auto fault = injected(FileOperation::kSyncFile)) {
    return std::unexpected(failure("flush to disk", file.path, *fault));
  }
  if (!::FlushFileBuffers(native(file))) {
    return std::unexpected(failure("flush to disk", file.path, last_fault()));
  }
  return {};
}

std::expected<void, std::string> close_file(OutputFile& file) {
  HANDLE handle = native(file);
  const bool open = file.handle >= 0;
  file.handle = -1;
  if (!open) return {};
  std::optional<Fault> fault = injected(FileOperation::kCloseFile);
  // The handle is released whatever the hook says, as on POSIX.
  if (!::CloseHandle(handle) && !fault) fault = last_fault();
  if (fault) return std::unexpected(failure("close", file.path, *fault));
  return {};
}

std::expected<RenameOutcome, std::string> rename_no_replace(const std::string& from,
                                                            const std::string& to) {
  const std::string what = "rename '" + from + "' to";
  if (auto fault = injected(FileOperation::kRename)) {
    return std::unexpected(failure(what, to, *fault));
  }
  auto source = wide(from);
  if (!source) return std::unexpected(failure(what, to, source.error()));
  auto target = wide(to);
  if (!target) return std::unexpected(failure(what, to, target.error()));
  // Without MOVEFILE_REPLACE_EXISTING the move is itself the atomic
  // no-replace rename; write-through returns only once it is on the disk.
  if (::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
    return RenameOutcome::kRenamed;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return RenameOutcome::kTargetExists;
  }
  return std::unexpected(failure(what, to, system_fault(error)));
}

std::expected<void, std::string> sync_directory(const std::string& path) {
  if (auto fault = injected(FileOperation::kSyncDirectory)) {
    // As on POSIX, "this file system cannot sync a directory" is no failure.
    if (fault->code == EINVAL || fault->code == ENOTSUP) return {};
    return std::unexpected(failure("flush to disk the directory", path, *fault));
  }
  // A directory cannot be flushed here; the write-through move has already
  // made the new name durable. A missing directory still fails as on POSIX.
  auto name = wide(path);
  if (!name) return std::unexpected(failure("flush to disk the directory", path, name.error()));
  if (::GetFileAttributesW(name->c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(failure("flush to disk the directory", path, last_fault()));
  }
  return {};
}

std::expected<void, std::string> remove_file(const std::string& path) {
  if (auto fault = injected(FileOperation::kRemoveFile)) {
    if (fault->code == ENOENT) return {};
    return std::unexpected(failure("remove", path, *fault));
  }
  auto name = wide(path);
  if (!name) return std::unexpected(failure("remove", path, name.error()));
  if (::DeleteFileW(name->c_str())) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return std::unexpected(failure("remove", path, system_fault(error)));
}

}  // namespace qv::tessary
