// The Win32 side of the store's file seam: the system calls alone (see
// files_sides.h). Paths arrive as narrow texts in the ANSI code page, the
// code page the engine hands its workspace directory over in, and go to the
// wide-character calls so that no name is limited by the narrow API.

#include "platform/windows.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/files_sides.h"
#include "platform/system.h"

namespace qv::tessary {
namespace {

Fault fault_of(unsigned long code) { return Fault{code, false}; }
Fault last_fault() { return fault_of(::GetLastError()); }

// Strict: a name that does not convert must fail, not turn into a different
// file.
std::expected<std::wstring, Fault> wide(const std::string& path) {
  std::optional<std::wstring> converted = system::to_wide(path, system::Conversion::kStrict);
  if (!converted) return std::unexpected(last_fault());
  return *std::move(converted);
}

HANDLE native(system::NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The file opened with the access and sharing asked for, or an invalid handle.
system::UniqueHandle open_existing(const std::wstring& name, DWORD access) {
  return system::UniqueHandle(reinterpret_cast<system::NativeHandle>(::CreateFileW(
      name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

bool directory_exists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
constexpr std::uint64_t kTicksTo1970 = 116444736000000000ull;
std::int64_t micros_of(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>((ticks - kTicksTo1970) / 10);
}

// ReadFile and WriteFile take a 32-bit count: larger buffers go in pieces.
constexpr std::size_t kMaxChunk = 1u << 30;

}  // namespace

void LockHandleTraits::close(Value value) noexcept {
  // Closing alone releases the lock only "eventually": unlock first.
  unlock_far_byte(native(value));
  system::close_handle(value);
}

Fault side::name_taken() { return fault_of(ERROR_FILE_EXISTS); }

std::expected<bool, Fault> side::is_directory(const std::string& path) {
  auto name = wide(path);
  if (!name) return std::unexpected(name.error());
  return directory_exists(*name);
}

std::size_t side::parent_end(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos || separator == 0) return std::string::npos;
  if (separator == 2 && path[1] == ':') return separator + 1;  // "C:\" keeps its separator
  return separator;
}

Fault side::make_directory(const std::string& path) {
  auto name = wide(path);
  if (!name) return name.error();
  if (::CreateDirectoryW(name->c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  // An existing directory is what we wanted; a file in the way is not one.
  if (directory_exists(*name)) return {};
  return fault_of(error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
}

std::expected<std::optional<system::NativeHandle>, Fault> side::create_new(
    const std::string& path) {
  auto name = wide(path);
  if (!name) return std::unexpected(name.error());
  // Not inheritable, like O_CLOEXEC; others may read it meanwhile, as on POSIX.
  HANDLE handle = ::CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return std::optional<system::NativeHandle>();
    }
    return std::unexpected(fault_of(error));
  }
  // Marks the file as owned while the handle is open; see is_owned_by_a_writer.
  (void)lock_far_byte(handle);
  return reinterpret_cast<system::NativeHandle>(handle);
}

std::expected<std::size_t, Fault> side::write_some(system::NativeHandle file,
                                                   const std::uint8_t* bytes, std::size_t size) {
  DWORD written = 0;
  if (!::WriteFile(native(file), bytes, static_cast<DWORD>(std::min(size, kMaxChunk)), &written,
                   nullptr)) {
    return std::unexpected(last_fault());
  }
  return written;
}

Fault side::sync(system::NativeHandle file) {
  return ::FlushFileBuffers(native(file)) ? Fault{} : last_fault();
}

std::expected<void, std::string> sync_empty_file(const OutputFile& file) { return sync_file(file); }

Fault side::close(system::NativeHandle file) {
  return ::CloseHandle(native(file)) ? Fault{} : last_fault();
}

std::expected<RenameOutcome, Fault> side::rename_no_replace(const std::string& from,
                                                            const std::string& to) {
  auto source = wide(from);
  if (!source) return std::unexpected(source.error());
  auto target = wide(to);
  if (!target) return std::unexpected(target.error());
  // Without MOVEFILE_REPLACE_EXISTING the move is itself the atomic
  // no-replace rename; write-through returns only once it is on the disk.
  if (::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
    return RenameOutcome::kRenamed;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return RenameOutcome::kTargetExists;
  }
  return std::unexpected(fault_of(error));
}

Fault side::sync_directory(const std::string& path) {
  // A directory cannot be flushed here; the write-through move has already
  // made the new name durable. A missing directory still fails as on POSIX.
  auto name = wide(path);
  if (!name) return name.error();
  if (::GetFileAttributesW(name->c_str()) == INVALID_FILE_ATTRIBUTES) return last_fault();
  return {};
}

Fault side::remove(const std::string& path, bool directory) {
  auto name = wide(path);
  if (!name) return name.error();
  if (directory ? ::RemoveDirectoryW(name->c_str()) : ::DeleteFileW(name->c_str())) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return fault_of(error);
}

Fault side::list_directory(const std::string& path, std::vector<DirectoryEntry>& entries) {
  auto name = wide(path);
  if (!name) return name.error();
  std::wstring pattern = *name;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return last_fault();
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
  return error != ERROR_NO_MORE_FILES ? fault_of(error) : Fault{};
}

std::expected<InputFile, std::string> side::open_for_reading(const std::string& path) {
  auto name = wide(path);
  if (!name) return std::unexpected(failure("open", path, name.error()));
  // Others may write, rename and remove it meanwhile, as on POSIX: a merge
  // must be able to remove a file that a reader still has open.
  InputFile file{open_existing(*name, GENERIC_READ), path, 0};
  if (!file.handle.valid()) return std::unexpected(failure("open", path, last_fault()));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(native(file.handle.get()), &size)) {
    return std::unexpected(failure("open", path, last_fault()));
  }
  file.size = static_cast<std::uint64_t>(size.QuadPart);
  return file;
}

std::expected<std::size_t, Fault> side::read_some(system::NativeHandle file, std::uint64_t offset,
                                                  std::uint8_t* bytes, std::size_t size) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(native(file), bytes, static_cast<DWORD>(std::min(size, kMaxChunk)), &got,
                  &where)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_HANDLE_EOF) return std::unexpected(fault_of(error));
    got = 0;
  }
  return got;
}

std::expected<std::optional<FileLock>, std::string> side::try_lock_file(const std::string& path,
                                                                        LockFileAccess access) {
  auto name = wide(path);
  if (!name) return std::unexpected(failure("open the lock file", path, name.error()));
  HANDLE handle =
      ::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL |
                        (access == LockFileAccess::kPrivate ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                    nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(failure("open the lock file", path, last_fault()));
  }
  system::UniqueHandle file(reinterpret_cast<system::NativeHandle>(handle));
  if (lock_far_byte(handle)) {
    return FileLock{system::UniqueResource<LockHandleTraits>(file.release()), path};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>();
  return std::unexpected(failure("lock", path, fault_of(error)));
}

std::expected<void, std::string> set_modified_time(const std::string& path, std::int64_t micros) {
  auto name = wide(path);
  if (!name) return std::unexpected(failure("set the time of", path, name.error()));
  // Attribute access alone: a writer's share mode does not stand in its way.
  const system::UniqueHandle file = open_existing(*name, FILE_WRITE_ATTRIBUTES);
  if (!file.valid()) return std::unexpected(failure("set the time of", path, last_fault()));
  const std::uint64_t ticks = static_cast<std::uint64_t>(micros * 10) + kTicksTo1970;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (!::SetFileTime(native(file.get()), nullptr, nullptr, &time)) {
    return std::unexpected(failure("set the time of", path, last_fault()));
  }
  return {};
}

bool is_owned_by_a_writer(const std::string& path) {
  auto name = wide(path);
  if (!name) return false;
  const system::UniqueHandle file = open_existing(*name, GENERIC_READ);
  // A writer that opened it without sharing is alive and owns it.
  if (!file.valid()) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  const bool locked = lock_far_byte(native(file.get()));
  if (locked) unlock_far_byte(native(file.get()));
  return !locked;
}

}  // namespace qv::tessary
