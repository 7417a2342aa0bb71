// The Win32 side of the store's file seam: the only file of the store that
// includes an OS header. Paths arrive as narrow texts in the ANSI code page,
// the code page the engine hands its workspace directory over in, and go to
// the wide-character calls so that no name is limited by the narrow API.

#include "platform/windows.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/system.h"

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

std::string failure(const std::string& what, const std::string& path, Fault fault) {
  const std::string reason = fault.injected
                                 ? std::system_category().message(static_cast<int>(fault.code))
                                 : system::error_text(fault.code);
  return "cannot " + what + " '" + path + "': " + reason;
}

// Strict: a name that does not convert must fail, not turn into a different
// file.
std::expected<std::wstring, Fault> wide(const std::string& path) {
  std::optional<std::wstring> converted = system::to_wide(path, system::Conversion::kStrict);
  if (!converted) return std::unexpected(last_fault());
  return *std::move(converted);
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

// Byte-range locks are mandatory on Windows: lock one byte far past any
// content so that no read or write of the file is ever refused by it.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

bool lock_far_byte(HANDLE handle) {
  OVERLAPPED where{};
  where.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &where) != 0;
}

void unlock_far_byte(HANDLE handle) {
  OVERLAPPED where{};
  where.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(handle, 0, 1, 0, &where);
}

// 100-nanosecond intervals since 1601 to microseconds since 1970.
std::int64_t micros_of(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ull;
  return static_cast<std::int64_t>((ticks - kTicksTo1970) / 10);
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
    // The same calls as on POSIX, so both sides meet the same fault points.
    const std::size_t end = parent_end(*it);
    const std::string parent = end == std::string::npos ? std::string(".") : it->substr(0, end);
    if (auto synced = sync_directory(parent); !synced) return synced;
  }
  return {};
}

std::expected<std::optional<OutputFile>, std::string> create_file_if_free(const std::string& path) {
  if (auto fault = injected(FileOperation::kCreateFile)) {
    if (fault->code == EEXIST) return std::optional<OutputFile>();
    return std::unexpected(failure("create file", path, *fault));
  }
  auto name = wide(path);
  if (!name) return std::unexpected(failure("create file", path, name.error()));
  // Not inheritable, like O_CLOEXEC; others may read it meanwhile, as on POSIX.
  HANDLE handle = ::CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return std::optional<OutputFile>();
    }
    return std::unexpected(failure("create file", path, system_fault(error)));
  }
  // Marks the file as owned while the handle is open; see is_owned_by_a_writer.
  (void)lock_far_byte(handle);
  return OutputFile{reinterpret_cast<std::intptr_t>(handle), path};
}

std::expected<OutputFile, std::string> create_new_file(const std::string& path) {
  auto created = create_file_if_free(path);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!created->has_value()) {
    return std::unexpected(failure("create file", path, system_fault(ERROR_FILE_EXISTS)));
  }
  return std::move(**created);
}

std::expected<void, std::string> write_all(const OutputFile& file,
                                           std::span<const std::uint8_t> bytes) {
  // WriteFile takes a 32-bit count: larger buffers go in pieces.
  constexpr std::size_t kMaxChunk = 1u << 30;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int injected_code = injected_fault(FileOperation::kWrite);
    if (injected_code > 0) {
      return std::unexpected(
          failure("write to", file.path, Fault{static_cast<unsigned long>(injected_code), true}));
    }
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, kMaxChunk));
    DWORD written = 0;
    if (injected_code == 0 &&
        !::WriteFile(native(file), bytes.data() + done, chunk, &written, nullptr)) {
      return std::unexpected(failure("write to", file.path, last_fault()));
    }
    // Retrying a write that makes no progress would never end.
    if (written == 0) {
      return std::unexpected("cannot write to '" + file.path +
                             "': the system accepted no bytes (disk full or quota reached?)");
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

std::expected<void, std::string> sync_empty_file(const OutputFile& file) { return sync_file(file); }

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

namespace {

// A removal with DeleteFileW or RemoveDirectoryW; a missing entry is not an error.
std::expected<void, std::string> remove_entry(FileOperation operation, const char* what,
                                              const std::string& path,
                                              BOOL(WINAPI* remove)(LPCWSTR)) {
  if (auto fault = injected(operation)) {
    if (fault->code == ENOENT) return {};
    return std::unexpected(failure(what, path, *fault));
  }
  auto name = wide(path);
  if (!name) return std::unexpected(failure(what, path, name.error()));
  if (remove(name->c_str())) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return std::unexpected(failure(what, path, system_fault(error)));
}

}  // namespace

std::expected<void, std::string> remove_file(const std::string& path) {
  return remove_entry(FileOperation::kRemoveFile, "remove", path, ::DeleteFileW);
}

std::expected<void, std::string> remove_directory(const std::string& path) {
  return remove_entry(FileOperation::kRemoveDirectory, "remove directory", path,
                      ::RemoveDirectoryW);
}

std::expected<std::vector<DirectoryEntry>, std::string> list_directory(const std::string& path) {
  if (auto fault = injected(FileOperation::kListDirectory)) {
    return std::unexpected(failure("list directory", path, *fault));
  }
  auto name = wide(path);
  if (!name) return std::unexpected(failure("list directory", path, name.error()));
  std::wstring pattern = *name;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return std::unexpected(failure("list directory", path, last_fault()));
  }
  std::vector<DirectoryEntry> entries;
  do {
    const std::wstring entry_name = found.cFileName;
    if (entry_name == L"." || entry_name == L"..") continue;
    DirectoryEntry entry;
    entry.name = system::to_narrow(entry_name);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      entry.kind = EntryKind::kOther;  // links and junctions are not followed
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.kind = EntryKind::kDirectory;
    } else {
      entry.kind = EntryKind::kFile;
    }
    entry.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    entry.modified_micros = micros_of(found.ftLastWriteTime);
    if (!entry.name.empty()) entries.push_back(std::move(entry));
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    return std::unexpected(failure("list directory", path, system_fault(error)));
  }
  return entries;
}

std::expected<InputFile, std::string> open_for_reading(const std::string& path) {
  if (auto fault = injected(FileOperation::kOpenFile)) {
    return std::unexpected(failure("open", path, *fault));
  }
  auto name = wide(path);
  if (!name) return std::unexpected(failure("open", path, name.error()));
  // Others may write, rename and remove it meanwhile, as on POSIX: a merge
  // must be able to remove a file that a reader still has open.
  HANDLE handle = ::CreateFileW(name->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(failure("open", path, last_fault()));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle, &size)) {
    const Fault fault = last_fault();
    ::CloseHandle(handle);
    return std::unexpected(failure("open", path, fault));
  }
  return InputFile{reinterpret_cast<std::intptr_t>(handle), path,
                   static_cast<std::uint64_t>(size.QuadPart)};
}

std::expected<std::vector<std::uint8_t>, std::string> read_at(const InputFile& file,
                                                              std::uint64_t offset,
                                                              std::size_t size) {
  constexpr std::size_t kMaxChunk = 1u << 30;
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    if (auto fault = injected(FileOperation::kReadFile)) {
      return std::unexpected(failure("read", file.path, *fault));
    }
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min(size - done, kMaxChunk));
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(file.handle), bytes.data() + done, chunk, &got,
                    &where)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_HANDLE_EOF) {
        return std::unexpected(failure("read", file.path, system_fault(error)));
      }
      got = 0;
    }
    if (got == 0) {
      return std::unexpected("cannot read '" + file.path + "': the file ends early (at byte " +
                             std::to_string(at) + ")");
    }
    done += got;
  }
  return bytes;
}

void close_input(InputFile& file) {
  system::close_handle(std::exchange(file.handle, system::kNoHandle));
}

std::expected<std::optional<FileLock>, std::string> try_lock_file(const std::string& path,
                                                                  LockFileAccess access) {
  if (auto fault = injected(FileOperation::kLockFile)) {
    return std::unexpected(failure("open the lock file", path, *fault));
  }
  auto name = wide(path);
  if (!name) return std::unexpected(failure("open the lock file", path, name.error()));
  HANDLE handle =
      ::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL |
                        (access == LockFileAccess::kPrivate ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                    nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(failure("open the lock file", path, last_fault()));
  }
  if (lock_far_byte(handle)) return FileLock{reinterpret_cast<std::intptr_t>(handle), path};
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>();
  return std::unexpected(failure("lock", path, system_fault(error)));
}

void release_lock(FileLock& lock) {
  if (lock.handle < 0) return;
  HANDLE handle = reinterpret_cast<HANDLE>(lock.handle);
  // Closing alone releases the lock only "eventually": unlock first.
  unlock_far_byte(handle);
  ::CloseHandle(handle);
  lock.handle = -1;
}

std::expected<void, std::string> set_modified_time(const std::string& path, std::int64_t micros) {
  auto name = wide(path);
  if (!name) return std::unexpected(failure("set the time of", path, name.error()));
  // Attribute access alone: a writer's share mode does not stand in its way.
  system::UniqueHandle file(reinterpret_cast<system::NativeHandle>(::CreateFileW(
      name->c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!file.valid()) return std::unexpected(failure("set the time of", path, last_fault()));
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ull;
  const std::uint64_t ticks = static_cast<std::uint64_t>(micros * 10) + kTicksTo1970;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (!::SetFileTime(reinterpret_cast<HANDLE>(file.get()), nullptr, nullptr, &time)) {
    return std::unexpected(failure("set the time of", path, last_fault()));
  }
  return {};
}

bool is_owned_by_a_writer(const std::string& path) {
  auto name = wide(path);
  if (!name) return false;
  HANDLE handle = ::CreateFileW(name->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A writer that opened it without sharing is alive and owns it.
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
  }
  const bool locked = lock_far_byte(handle);
  if (locked) unlock_far_byte(handle);
  ::CloseHandle(handle);
  return !locked;
}

}  // namespace qv::tessary
