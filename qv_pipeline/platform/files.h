#pragma once

// Files, directories and lock files as the store library and qv-tessary use
// them: every file system call of the store sits behind these functions
// (files_posix.cpp, files_win32.cpp), which count each call for the test hook
// in file_faults.h; the calls that need no system call of their own (fault
// hook, messages, loops) are written once in files_common.cpp. Whoever opens
// a file, lock or input owns it: its holder closes it when it goes away, and
// close_file closes an output file early to report a failed close (which can
// mean lost data). Messages name the operation, the path and the system's
// reason. Any thread may call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/system.h"

namespace qv::tessary {

// An open file; the handle is opaque so no OS type leaks out. Closed when it
// goes away; close_file closes it and reports how that went.
struct OutputFile {
  system::UniqueHandle handle;
  std::string path;
};

struct InputFile {
  system::UniqueHandle handle;
  std::string path;
  std::uint64_t size = 0;  // when it was opened
};

// Creates the directory and any missing parents; existing ones are fine.
// Each directory it creates is flushed into its parent, so a new partition
// does not vanish with its first file in a power cut.
[[nodiscard]] std::expected<void, std::string> make_directories(const std::string& path);

// Creates a new file for writing; fails when the name exists. The handle
// holds the file's ownership lock (see is_owned_by_a_writer) until closed.
[[nodiscard]] std::expected<OutputFile, std::string> create_new_file(const std::string& path);

// The same, but a name that is taken is an outcome rather than a failure:
// nothing, so the caller can try another name.
[[nodiscard]] std::expected<std::optional<OutputFile>, std::string> create_file_if_free(
    const std::string& path);

// Writes every byte; a system that accepts none is a failure, not a retry.
[[nodiscard]] std::expected<void, std::string> write_all(const OutputFile& file,
                                                         std::span<const std::uint8_t> bytes);

// Flushes the file's data and size to the disk.
[[nodiscard]] std::expected<void, std::string> sync_file(const OutputFile& file);

// Makes a new, empty file last where the flush of its directory that the
// caller makes next would not record it. On POSIX it does nothing: the
// directory's flush records the name, and an empty file has nothing else to
// flush (a flush of its own would cost a journal commit of the file system).
// On Windows, where a directory cannot be flushed, it flushes the file.
[[nodiscard]] std::expected<void, std::string> sync_empty_file(const OutputFile& file);

// Closes the handle even when reporting a failure; the file is then closed.
// A file closed already is fine.
[[nodiscard]] std::expected<void, std::string> close_file(OutputFile& file);

// What a rename that must not replace anything found.
enum class RenameOutcome { kRenamed, kTargetExists };

// Gives the file its new name unless that name is taken. Where the system
// cannot rename without the risk of replacing, this fails rather than risk it.
[[nodiscard]] std::expected<RenameOutcome, std::string> rename_no_replace(const std::string& from,
                                                                          const std::string& to);

// Makes the directory's entries (a new name, a removal) durable.
[[nodiscard]] std::expected<void, std::string> sync_directory(const std::string& path);

// Removes a file; a missing file is not an error.
[[nodiscard]] std::expected<void, std::string> remove_file(const std::string& path);

// Removes an empty directory; a missing one is not an error.
[[nodiscard]] std::expected<void, std::string> remove_directory(const std::string& path);

enum class EntryKind { kFile, kDirectory, kOther };

struct DirectoryEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;  // symbolic links are kOther: never followed
  std::uint64_t size = 0;
  std::int64_t modified_micros = 0;  // last change of the contents, UTC
};

// The directory's entries, "." and ".." left out, in no particular order.
[[nodiscard]] std::expected<std::vector<DirectoryEntry>, std::string> list_directory(
    const std::string& path);

[[nodiscard]] std::expected<InputFile, std::string> open_for_reading(const std::string& path);

// Exactly `size` bytes from `offset`; fewer is a failure ("ends early").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_at(const InputFile& file,
                                                                            std::uint64_t offset,
                                                                            std::size_t size);

// Gives up a lock taken by try_lock_file: unlocks, then closes (Windows
// releases the lock of a closed handle only "eventually").
struct LockHandleTraits : system::NativeHandleTraits {
  static void close(Value value) noexcept;
};

// An exclusive lock on a lock file, held until its holder goes away (or
// `handle.reset()`) or the process ends.
struct FileLock {
  system::UniqueResource<LockHandleTraits> handle;
  std::string path;
};

// Who may open a lock file the call creates. kPrivate: this user only, and a
// symbolic link (a reparse point on Windows) in the file's place is not
// followed; for a lock in a private directory, such as the OPC UA owner's.
enum class LockFileAccess { kShared, kPrivate };

// Takes the lock on the file (created when missing) without waiting: nothing
// when another holder has it, in this process or another. The one lock-file
// call of every program.
[[nodiscard]] std::expected<std::optional<FileLock>, std::string> try_lock_file(
    const std::string& path, LockFileAccess access = LockFileAccess::kShared);

// Sets the file's time of last change (microseconds since 1970, UTC), also
// while a writer holds it open; for tools and tests that age files.
[[nodiscard]] std::expected<void, std::string> set_modified_time(const std::string& path,
                                                                 std::int64_t micros);

// Whether a live writer holds the file open from create_new_file. A file
// that cannot be opened is not owned (it may be gone already).
[[nodiscard]] bool is_owned_by_a_writer(const std::string& path);

}  // namespace qv::tessary
