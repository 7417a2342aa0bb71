// The POSIX side of the file refusal probes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_refusal.h"
#include "platform/system.h"

namespace qv::system {
namespace {

// Non-blocking, so that a FIFO without a writer (or reader) answers at once.
constexpr int kProbeFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::string parent_of(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

std::string read_refusal(const std::string& path) {
  const UniqueHandle file(::open(path.c_str(), O_RDONLY | kProbeFlags));
  if (!file.valid()) return last_error_text();
  const int fd = static_cast<int>(file.get());
  struct stat status {};
  if (::fstat(fd, &status) != 0) return last_error_text();
  // A directory opens; reading it is what fails.
  if (S_ISDIR(status.st_mode)) return error_text(EISDIR);
  char byte = 0;
  if (S_ISREG(status.st_mode) && ::read(fd, &byte, 1) < 0) return last_error_text();
  return {};
}

std::string write_refusal(const std::string& path) {
  if (UniqueHandle(::open(path.c_str(), O_WRONLY | kProbeFlags)).valid()) return {};
  const int code = errno;
  // Missing parents give ENOENT here as they would to a creating open.
  if (code != ENOENT) return error_text(static_cast<unsigned long>(code));
  const std::string parent = parent_of(path);
  struct stat status {};
  if (::stat(parent.c_str(), &status) != 0) return last_error_text();
  if (!S_ISDIR(status.st_mode)) return error_text(ENOTDIR);
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return last_error_text();
  return {};
}

}  // namespace qv::system
