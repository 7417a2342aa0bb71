// The POSIX side of the store's file seam: the only file of the store that
// includes an OS header.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/system.h"

namespace qv::tessary {
namespace {

std::string failure(const std::string& what, const std::string& path, int error_code) {
  return "cannot " + what + " '" + path + "': " + system::error_text(error_code);
}

// Runs the system call unless the test hook fails it; returns 0 or the error code.
template <typename Call>
int checked_call(FileOperation operation, Call call) {
  if (int injected = injected_fault(operation)) return injected;
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int make_one_directory(const std::string& path) {
  if (int injected = injected_fault(FileOperation::kMakeDirectory)) return injected;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int error = errno;
  // An existing directory is what we wanted; some systems report a parent we
  // may not write to with EACCES or EROFS even when it exists.
  if (is_directory(path)) return 0;
  return error == EEXIST ? ENOTDIR : error;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

}  // namespace

std::expected<void, std::string> make_directories(const std::string& path) {
  // Walk up to the nearest existing directory, then create downwards: only
  // missing directories cost a system call.
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty() && !is_directory(current)) {
    missing.push_back(current);
    const std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) break;
    current.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (int error = make_one_directory(*it)) {
      return std::unexpected(failure("create directory", *it, error));
    }
    // Also when another writer created it a moment ago: it may not have
    // flushed the parent yet.
    if (auto synced = sync_directory(parent_of(*it)); !synced) return synced;
  }
  return {};
}

std::expected<std::optional<OutputFile>, std::string> create_file_if_free(const std::string& path) {
  int fd = -1;
  const int error = checked_call(FileOperation::kCreateFile, [&] {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd;
  });
  if (error == EEXIST) return std::optional<OutputFile>();
  if (error != 0) return std::unexpected(failure("create file", path, error));
  // Marks the file as owned while the handle is open. A file system without
  // locks only loses that mark: stale files are then told by age alone.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return OutputFile{fd, path};
}

std::expected<OutputFile, std::string> create_new_file(const std::string& path) {
  auto created = create_file_if_free(path);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!created->has_value()) return std::unexpected(failure("create file", path, EEXIST));
  return std::move(**created);
}

std::expected<void, std::string> write_all(const OutputFile& file,
                                           std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(file.handle);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = 0;
    const int error = checked_call(FileOperation::kWrite, [&] {
      written = ::write(fd, bytes.data() + done, bytes.size() - done);
      return static_cast<int>(written < 0 ? -1 : 0);
    });
    if (error == kInjectedWriteNothing)
      written = 0;
    else if (error != 0)
      return std::unexpected(failure("write to", file.path, error));
    // Retrying a write that makes no progress would never end.
    if (written == 0) {
      return std::unexpected("cannot write to '" + file.path +
                             "': the system accepted no bytes (disk full or quota reached?)");
    }
    done += static_cast<std::size_t>(written);
  }
  return {};
}

std::expected<void, std::string> sync_file(const OutputFile& file) {
  const int fd = static_cast<int>(file.handle);
  const int error = checked_call(FileOperation::kSyncFile, [&] { return ::fsync(fd); });
  if (error != 0) return std::unexpected(failure("flush to disk", file.path, error));
  return {};
}

std::expected<void, std::string> sync_empty_file(const OutputFile&) { return {}; }

std::expected<void, std::string> close_file(OutputFile& file) {
  const int fd = static_cast<int>(file.handle);
  file.handle = -1;
  if (fd < 0) return {};
  int error = injected_fault(FileOperation::kCloseFile);
  // Not retried on EINTR: Linux has released the descriptor whatever close says.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(failure("close", file.path, error));
  return {};
}

std::expected<RenameOutcome, std::string> rename_no_replace(const std::string& from,
                                                            const std::string& to) {
  if (int injected = injected_fault(FileOperation::kRename)) {
    return std::unexpected(failure("rename '" + from + "' to", to, injected));
  }
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return RenameOutcome::kRenamed;
  }
  if (errno == EEXIST) return RenameOutcome::kTargetExists;
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(failure("rename '" + from + "' to", to, errno));
  }
#endif
  // Without an atomic no-replace rename, a hard link claims the name only if
  // it is free. A file system without either cannot give a file its name
  // safely: a plain rename could replace another writer's file.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return RenameOutcome::kTargetExists;
    return std::unexpected(failure("rename '" + from + "' to", to, errno));
  }
  // A leftover second name is a hidden temporary, removed as stale later.
  ::unlink(from.c_str());
  return RenameOutcome::kRenamed;
}

std::expected<void, std::string> sync_directory(const std::string& path) {
  int fd = -1;
  int error = checked_call(FileOperation::kSyncDirectory, [&] {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
  });
  // Some file systems cannot sync a directory and say so; that is not a failure
  // of this write.
  if (error == EINVAL || error == ENOTSUP) error = 0;
  if (error != 0) return std::unexpected(failure("flush to disk the directory", path, error));
  return {};
}

std::expected<void, std::string> remove_file(const std::string& path) {
  const int error =
      checked_call(FileOperation::kRemoveFile, [&] { return ::unlink(path.c_str()); });
  if (error != 0 && error != ENOENT) return std::unexpected(failure("remove", path, error));
  return {};
}

std::expected<void, std::string> remove_directory(const std::string& path) {
  const int error =
      checked_call(FileOperation::kRemoveDirectory, [&] { return ::rmdir(path.c_str()); });
  if (error != 0 && error != ENOENT) {
    return std::unexpected(failure("remove directory", path, error));
  }
  return {};
}

std::expected<std::vector<DirectoryEntry>, std::string> list_directory(const std::string& path) {
  DirectoryStream dir;
  const int error = checked_call(FileOperation::kListDirectory, [&] {
    dir.stream = ::opendir(path.c_str());
    return dir.stream == nullptr ? -1 : 0;
  });
  if (error != 0) return std::unexpected(failure("list directory", path, error));
  std::vector<DirectoryEntry> entries;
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
  if (errno != 0) return std::unexpected(failure("list directory", path, errno));
  return entries;
}

std::expected<InputFile, std::string> open_for_reading(const std::string& path) {
  int fd = -1;
  const int error = checked_call(FileOperation::kOpenFile, [&] {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
  });
  if (error != 0) return std::unexpected(failure("open", path, error));
  system::UniqueHandle file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(failure("open", path, errno));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected("cannot open '" + path + "': not a regular file");
  }
  return InputFile{file.release(), path, static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::vector<std::uint8_t>, std::string> read_at(const InputFile& file,
                                                              std::uint64_t offset,
                                                              std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = 0;
    const int error = checked_call(FileOperation::kReadFile, [&] {
      got = ::pread(static_cast<int>(file.handle), bytes.data() + done, size - done,
                    static_cast<off_t>(offset + done));
      return static_cast<int>(got < 0 ? -1 : 0);
    });
    if (error != 0) return std::unexpected(failure("read", file.path, error));
    if (got == 0) {
      return std::unexpected("cannot read '" + file.path + "': the file ends early (at byte " +
                             std::to_string(offset + done) + ")");
    }
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

void close_input(InputFile& file) {
  system::close_handle(std::exchange(file.handle, system::kNoHandle));
}

std::expected<std::optional<FileLock>, std::string> try_lock_file(const std::string& path,
                                                                  LockFileAccess access) {
  const bool only_this_user = access == LockFileAccess::kPrivate;
  int fd = -1;
  int error = checked_call(FileOperation::kLockFile, [&] {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (only_this_user ? O_NOFOLLOW : 0),
                only_this_user ? 0600 : 0666);
    return fd;
  });
  if (error != 0) return std::unexpected(failure("open the lock file", path, error));
  system::UniqueHandle file(fd);
  // flock, not fcntl locks: those belong to the process, so two threads of
  // one engine would both "hold" them.
  do {
    error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  } while (error == EINTR);
  if (error == 0) return FileLock{file.release(), path};
  if (error == EWOULDBLOCK) return std::optional<FileLock>();
  return std::unexpected(failure("lock", path, error));
}

void release_lock(FileLock& lock) {
  system::close_handle(std::exchange(lock.handle, system::kNoHandle));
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
    return std::unexpected(failure("set the time of", path, errno));
  }
  return {};
}

bool is_owned_by_a_writer(const std::string& path) {
  const system::UniqueHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  return ::flock(static_cast<int>(file.get()), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace qv::tessary
