// The POSIX side of the store's file seam: the system calls alone (see
// files_sides.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/files_sides.h"
#include "platform/system.h"

namespace qv::tessary {
namespace {

Fault fault_of(int code) { return Fault{static_cast<unsigned long>(code), false}; }

// Retries the call while a signal interrupts it; no fault or the errno value.
template <typename Call>
Fault checked_call(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? fault_of(errno) : Fault{};
}

std::int64_t micros_of(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

// Closes the descriptor on every way out.
struct DirectoryStream {
  DIR* stream = nullptr;
  ~DirectoryStream() {
    if (stream != nullptr) ::closedir(stream);
  }
};

int fd(system::NativeHandle handle) { return static_cast<int>(handle); }

}  // namespace

void LockHandleTraits::close(Value value) noexcept { system::close_handle(value); }

Fault side::name_taken() { return fault_of(EEXIST); }

std::expected<bool, Fault> side::is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::size_t side::parent_end(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 ? 1 : slash;  // the root keeps its slash
}

Fault side::make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  // An existing directory is what we wanted; some systems report a parent we
  // may not write to with EACCES or EROFS even when it exists.
  if (is_directory(path).value_or(false)) return {};
  return fault_of(error == EEXIST ? ENOTDIR : error);
}

std::expected<std::optional<system::NativeHandle>, Fault> side::create_new(
    const std::string& path) {
  int file = -1;
  const Fault fault = checked_call([&] {
    file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return file;
  });
  if (fault.code == EEXIST) return std::optional<system::NativeHandle>();
  if (fault) return std::unexpected(fault);
  // Marks the file as owned while the handle is open. A file system without
  // locks only loses that mark: stale files are then told by age alone.
  (void)::flock(file, LOCK_EX | LOCK_NB);
  return file;
}

std::expected<std::size_t, Fault> side::write_some(system::NativeHandle file,
                                                   const std::uint8_t* bytes, std::size_t size) {
  ssize_t written = 0;
  const Fault fault = checked_call([&] {
    written = ::write(fd(file), bytes, size);
    return static_cast<int>(written < 0 ? -1 : 0);
  });
  if (fault) return std::unexpected(fault);
  return static_cast<std::size_t>(written);
}

Fault side::sync(system::NativeHandle file) {
  return checked_call([&] { return ::fsync(fd(file)); });
}

std::expected<void, std::string> sync_empty_file(const OutputFile&) { return {}; }

Fault side::close(system::NativeHandle file) {
  // Not retried on EINTR: Linux has released the descriptor whatever close says.
  return ::close(fd(file)) == 0 ? Fault{} : fault_of(errno);
}

std::expected<RenameOutcome, Fault> side::rename_no_replace(const std::string& from,
                                                            const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return RenameOutcome::kRenamed;
  }
  if (errno == EEXIST) return RenameOutcome::kTargetExists;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(fault_of(errno));
#endif
  // Without an atomic no-replace rename, a hard link claims the name only if
  // it is free. A file system without either cannot give a file its name
  // safely: a plain rename could replace another writer's file.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return RenameOutcome::kTargetExists;
    return std::unexpected(fault_of(errno));
  }
  // A leftover second name is a hidden temporary, removed as stale later.
  ::unlink(from.c_str());
  return RenameOutcome::kRenamed;
}

Fault side::sync_directory(const std::string& path) {
  const Fault fault = checked_call([&] {
    const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return -1;
    const int rc = ::fsync(directory);
    const int saved = errno;
    ::close(directory);
    errno = saved;
    return rc;
  });
  // Some file systems cannot sync a directory and say so.
  if (fault.code == EINVAL || fault.code == ENOTSUP) return {};
  return fault;
}

Fault side::remove(const std::string& path, bool directory) {
  const Fault fault =
      checked_call([&] { return directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str()); });
  return fault.code == ENOENT ? Fault{} : fault;
}

Fault side::list_directory(const std::string& path, std::vector<DirectoryEntry>& entries) {
  DirectoryStream dir;
  const Fault fault = checked_call([&] {
    dir.stream = ::opendir(path.c_str());
    return dir.stream == nullptr ? -1 : 0;
  });
  if (fault) return fault;
  const int dir_fd = ::dirfd(dir.stream);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.stream);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Gone since the listing began: nothing to report.
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(DirectoryEntry{name, kind_of(info.st_mode),
                                     static_cast<std::uint64_t>(info.st_size),
                                     micros_of(info.st_mtim)});
  }
  return errno != 0 ? fault_of(errno) : Fault{};
}

std::expected<InputFile, std::string> side::open_for_reading(const std::string& path) {
  int opened = -1;
  const Fault fault = checked_call([&] {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return opened;
  });
  if (fault) return std::unexpected(failure("open", path, fault));
  InputFile file{system::UniqueHandle(opened), path, 0};
  struct stat info {};
  if (::fstat(opened, &info) != 0) return std::unexpected(failure("open", path, fault_of(errno)));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected("cannot open '" + path + "': not a regular file");
  }
  file.size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

std::expected<std::size_t, Fault> side::read_some(system::NativeHandle file, std::uint64_t offset,
                                                  std::uint8_t* bytes, std::size_t size) {
  ssize_t got = 0;
  const Fault fault = checked_call([&] {
    got = ::pread(fd(file), bytes, size, static_cast<off_t>(offset));
    return static_cast<int>(got < 0 ? -1 : 0);
  });
  if (fault) return std::unexpected(fault);
  return static_cast<std::size_t>(got);
}

std::expected<std::optional<FileLock>, std::string> side::try_lock_file(const std::string& path,
                                                                        LockFileAccess access) {
  const bool only_this_user = access == LockFileAccess::kPrivate;
  int opened = -1;
  const Fault fault = checked_call([&] {
    opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (only_this_user ? O_NOFOLLOW : 0),
                    only_this_user ? 0600 : 0666);
    return opened;
  });
  if (fault) return std::unexpected(failure("open the lock file", path, fault));
  FileLock lock{system::UniqueResource<LockHandleTraits>(opened), path};
  // flock, not fcntl locks: those belong to the process, so two threads of
  // one engine would both "hold" them.
  int error;
  do {
    error = ::flock(opened, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  } while (error == EINTR);
  if (error == 0) return lock;
  if (error == EWOULDBLOCK) return std::optional<FileLock>();
  return std::unexpected(failure("lock", path, fault_of(error)));
}

std::expected<void, std::string> set_modified_time(const std::string& path, std::int64_t micros) {
  constexpr std::int64_t kMicrosPerSecond = 1'000'000;
  std::int64_t seconds = micros / kMicrosPerSecond;
  std::int64_t rest = micros % kMicrosPerSecond;
  if (rest < 0) {
    rest += kMicrosPerSecond;
    --seconds;
  }
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(seconds), static_cast<long>(rest * 1000)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return std::unexpected(failure("set the time of", path, fault_of(errno)));
  }
  return {};
}

bool is_owned_by_a_writer(const std::string& path) {
  const system::UniqueHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  return ::flock(fd(file.get()), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace qv::tessary
