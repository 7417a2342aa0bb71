// The POSIX side of the store's file seam: the only file of the library that
// includes an OS header.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "tessary_native/fault_injection.h"
#include "tessary_native/file_io.h"

namespace qv::tessary {
namespace {

// std::system_category().message rather than strerror: callers run on many threads.
std::string failure(const std::string& what, const std::string& path, int error_code) {
  return "cannot " + what + " '" + path + "': " + std::system_category().message(error_code);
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
  }
  return {};
}

std::expected<OutputFile, std::string> create_new_file(const std::string& path) {
  int fd = -1;
  const int error = checked_call(FileOperation::kCreateFile, [&] {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd;
  });
  if (error != 0) return std::unexpected(failure("create file", path, error));
  return OutputFile{fd, path};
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
    if (error != 0) return std::unexpected(failure("write to", file.path, error));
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
  // it is free; file systems without links fall back to a plain rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return RenameOutcome::kRenamed;
  }
  if (errno == EEXIST) return RenameOutcome::kTargetExists;
  if (::rename(from.c_str(), to.c_str()) == 0) return RenameOutcome::kRenamed;
  return std::unexpected(failure("rename '" + from + "' to", to, errno));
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

}  // namespace qv::tessary
