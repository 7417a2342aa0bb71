// The store's file calls around the system calls: the test hook, the
// messages and the loops, the same on every side (files_posix.cpp and
// files_win32.cpp hold the calls themselves).

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/files_sides.h"

namespace qv::tessary {
namespace {

// Zero from the hook means no fault and becomes nullopt, which sends the caller on to the real
// system call. Any other code comes back marked as injected, so failure() words it as an errno
// value. write_all asks the hook directly instead, because it gives negative codes a meaning of
// their own.
std::optional<Fault> injected(FileOperation operation) {
  if (int code = injected_fault(operation)) return Fault{static_cast<unsigned long>(code), true};
  return std::nullopt;
}

// The hook is asked once per directory to create, so a fault can strike halfway down a chain of
// missing parents.
Fault make_one_directory(const std::string& path) {
  if (auto fault = injected(FileOperation::kMakeDirectory)) return *fault;
  return side::make_directory(path);
}

// "a/b" gives "a" and a bare "a" gives "."; on POSIX "/a" gives "/", because parent_end keeps the
// root's slash.
std::string parent_of(const std::string& path) {
  const std::size_t end = side::parent_end(path);
  return end == std::string::npos ? std::string(".") : path.substr(0, end);
}

}  // namespace

std::string failure(const std::string& what, const std::string& path, Fault fault) {
  // Injected codes are errno values, which the C++ library words as the
  // POSIX system does; real ones take the system's own text.
  const std::string reason = fault.injected
                                 ? std::system_category().message(static_cast<int>(fault.code))
                                 : system::error_text(fault.code);
  // `what` may carry words and a path of its own: rename_no_replace passes "rename 'a' to", which
  // yields "cannot rename 'a' to 'b': ..." with the target as `path`.
  return "cannot " + what + " '" + path + "': " + reason;
}

std::expected<void, std::string> make_directories(const std::string& path) {
  // Walk up to the nearest existing directory, then create downwards: only
  // missing directories cost a system call.
  std::vector<std::string> missing;
  std::string current = path;
  // With only "a" existing, "a/b/c" collects "a/b/c" and then "a/b", and stops at "a". An empty
  // path collects nothing and succeeds.
  while (!current.empty()) {
    // False covers a missing name and also a plain file in the directory's place; the latter
    // surfaces as a failure when the creation below is tried.
    auto directory = side::is_directory(current);
    if (!directory) return std::unexpected(failure("create directory", current, directory.error()));
    if (*directory) break;
    missing.push_back(current);
    const std::size_t end = side::parent_end(current);
    // npos means a single relative name, whose parent "." is taken as present. The size check ends
    // the walk at the root: on POSIX parent_end("/") is 1, the whole length, so the path would
    // stop shrinking and the loop would not end.
    if (end == std::string::npos || end >= current.size()) break;
    current.resize(end);
  }
  // The list runs from deepest to shallowest, so it is walked backwards to create parents first. A
  // failure midway leaves the directories made so far in place.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Fault fault = make_one_directory(*it)) {
      return std::unexpected(failure("create directory", *it, fault));
    }
    // Also when another writer created it a moment ago: it may not have
    // flushed the parent yet.
    if (auto synced = sync_directory(parent_of(*it)); !synced) return synced;
  }
  return {};
}

std::expected<std::optional<OutputFile>, std::string> create_file_if_free(const std::string& path) {
  if (auto fault = injected(FileOperation::kCreateFile)) {
    // An injected EEXIST takes the same way out as a name that is really taken, so the hook can
    // exercise a caller's search for another name.
    if (fault->code == EEXIST) return std::optional<OutputFile>();
    return std::unexpected(failure("create file", path, *fault));
  }
  auto created = side::create_new(path);
  if (!created) return std::unexpected(failure("create file", path, created.error()));
  if (!created->has_value()) return std::optional<OutputFile>();
  return OutputFile{system::UniqueHandle(**created), path};
}

std::expected<OutputFile, std::string> create_new_file(const std::string& path) {
  auto created = create_file_if_free(path);
  if (!created) return std::unexpected(std::move(created.error()));
  // Here a taken name becomes an error. name_taken() supplies the code in the side's own
  // numbering, so the system's text fits it even when the EEXIST was injected.
  if (!created->has_value())
    return std::unexpected(failure("create file", path, side::name_taken()));
  return std::move(**created);
}

std::expected<void, std::string> write_all(const OutputFile& file,
                                           std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Asked before each partial write, so a fault may come after earlier bytes have reached the
    // file; they stay there. An empty span asks nothing and writes nothing.
    const int injected_code = injected_fault(FileOperation::kWrite);
    if (injected_code > 0) {
      return std::unexpected(
          failure("write to", file.path, Fault{static_cast<unsigned long>(injected_code), true}));
    }
    std::size_t written = 0;
    // A negative code skips the system call and leaves `written` at zero, which plays a system
    // that accepts no bytes and ends in the message below.
    if (injected_code == 0) {
      auto wrote = side::write_some(file.handle.get(), bytes.data() + done, bytes.size() - done);
      if (!wrote) return std::unexpected(failure("write to", file.path, wrote.error()));
      written = *wrote;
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
  std::optional<Fault> fault = injected(FileOperation::kSyncFile);
  // From here the optional is filled, by the hook or by the system call; the test below looks at
  // the Fault inside it, where code 0 means success.
  if (!fault) fault = side::sync(file.handle.get());
  if (*fault) return std::unexpected(failure("flush to disk", file.path, *fault));
  return {};
}

std::expected<void, std::string> close_file(OutputFile& file) {
  // Ownership is given up before closing, so the destructor cannot close the same handle again. A
  // second call finds an invalid handle and returns before the hook is asked.
  const system::NativeHandle handle = file.handle.release();
  if (!system::NativeHandleTraits::valid(handle)) return {};
  std::optional<Fault> fault = injected(FileOperation::kCloseFile);
  // The handle is released whatever the hook says.
  const Fault closed = side::close(handle);
  // An injected code takes precedence over the real result of the close.
  if (!fault) fault = closed;
  if (*fault) return std::unexpected(failure("close", file.path, *fault));
  return {};
}

std::expected<RenameOutcome, std::string> rename_no_replace(const std::string& from,
                                                            const std::string& to) {
  const std::string what = "rename '" + from + "' to";
  if (auto fault = injected(FileOperation::kRename)) {
    return std::unexpected(failure(what, to, *fault));
  }
  auto renamed = side::rename_no_replace(from, to);
  // A taken target is not an error at this point: it passes through as kTargetExists, and the
  // caller has to look at the value.
  if (!renamed) return std::unexpected(failure(what, to, renamed.error()));
  return *renamed;
}

std::expected<void, std::string> sync_directory(const std::string& path) {
  std::optional<Fault> fault = injected(FileOperation::kSyncDirectory);
  // "This file system cannot flush a directory" is no failure of this write.
  if (fault && (fault->code == EINVAL || fault->code == ENOTSUP)) return {};
  if (!fault) fault = side::sync_directory(path);
  if (*fault) return std::unexpected(failure("flush to disk the directory", path, *fault));
  return {};
}

namespace {

std::expected<void, std::string> remove_entry(FileOperation operation, const char* what,
                                              const std::string& path, bool directory) {
  std::optional<Fault> fault = injected(operation);
  // Matches the side's own rule that a missing entry counts as removed.
  if (fault && fault->code == ENOENT) return {};
  if (!fault) fault = side::remove(path, directory);
  if (*fault) return std::unexpected(failure(what, path, *fault));
  return {};
}

}  // namespace

std::expected<void, std::string> remove_file(const std::string& path) {
  return remove_entry(FileOperation::kRemoveFile, "remove", path, false);
}

std::expected<void, std::string> remove_directory(const std::string& path) {
  return remove_entry(FileOperation::kRemoveDirectory, "remove directory", path, true);
}

std::expected<std::vector<DirectoryEntry>, std::string> list_directory(const std::string& path) {
  std::vector<DirectoryEntry> entries;
  std::optional<Fault> fault = injected(FileOperation::kListDirectory);
  if (!fault) fault = side::list_directory(path, entries);
  // Entries gathered before a failure are dropped with the local vector, so a caller gets no
  // partial listing.
  if (*fault) return std::unexpected(failure("list directory", path, *fault));
  return entries;
}

std::expected<InputFile, std::string> open_for_reading(const std::string& path) {
  if (auto fault = injected(FileOperation::kOpenFile)) {
    return std::unexpected(failure("open", path, *fault));
  }
  // The side returns a finished message rather than a Fault, since "not a regular file" has no
  // system code behind it.
  return side::open_for_reading(path);
}

std::expected<std::vector<std::uint8_t>, std::string> read_at(const InputFile& file,
                                                              std::uint64_t offset,
                                                              std::size_t size) {
  // The whole buffer is allocated before the first read, so `size` should be a length the caller
  // has already bounded.
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    if (auto fault = injected(FileOperation::kReadFile)) {
      return std::unexpected(failure("read", file.path, *fault));
    }
    auto got = side::read_some(file.handle.get(), offset + done, bytes.data() + done, size - done);
    if (!got) return std::unexpected(failure("read", file.path, got.error()));
    // Zero means the end of the file, and without this exit the loop would spin. Asking for 50
    // bytes from offset 100 of a 120-byte file reads 20, then gets zero and reports byte 120.
    if (*got == 0) {
      return std::unexpected("cannot read '" + file.path + "': the file ends early (at byte " +
                             std::to_string(offset + done) + ")");
    }
    done += *got;
  }
  return bytes;
}

std::expected<std::optional<FileLock>, std::string> try_lock_file(const std::string& path,
                                                                  LockFileAccess access) {
  if (auto fault = injected(FileOperation::kLockFile)) {
    return std::unexpected(failure("open the lock file", path, *fault));
  }
  // A lock held elsewhere comes back as an empty optional inside a successful result, so callers
  // have two levels to check.
  return side::try_lock_file(path, access);
}

}  // namespace qv::tessary
