#pragma once

// What the OS-independent part of the store's file calls (files_common.cpp)
// needs from the side compiled with it: the system calls alone. The test
// hook, the messages and the loops around them stay in the common part, so
// both sides meet the same fault points and word failures alike. Not for
// callers outside platform/.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"

namespace qv::tessary {

// A failed call: either the system's own code or one the test hook injected.
// Injected codes are errno-style on every side.
struct Fault {
  unsigned long code = 0;
  bool injected = false;
  explicit operator bool() const { return code != 0; }
};

// "cannot <what> '<path>': <reason>": the one form of every message.
[[nodiscard]] std::string failure(const std::string& what, const std::string& path, Fault fault);

namespace side {

// The code of a name that is taken, as create_new_file reports it.
[[nodiscard]] Fault name_taken();

// Whether the path is a directory now; a name the system cannot take fails.
[[nodiscard]] std::expected<bool, Fault> is_directory(const std::string& path);

// Where the parent's name ends in the path, npos when there is none to walk
// up to; the parent is then ".".
[[nodiscard]] std::size_t parent_end(const std::string& path);

// Creates one directory; an existing directory is success, anything else in
// its place a failure.
[[nodiscard]] Fault make_directory(const std::string& path);

// Creates the file for writing unless the name is taken (nothing then), and
// marks it owned while open.
[[nodiscard]] std::expected<std::optional<system::NativeHandle>, Fault> create_new(
    const std::string& path);

// Writes some of the bytes: how many the system took (zero: none).
[[nodiscard]] std::expected<std::size_t, Fault> write_some(system::NativeHandle file,
                                                           const std::uint8_t* bytes,
                                                           std::size_t size);

// Flushes the file's data and size to the disk.
[[nodiscard]] Fault sync(system::NativeHandle file);

// Closes the handle, which is released whatever the answer.
[[nodiscard]] Fault close(system::NativeHandle file);

[[nodiscard]] std::expected<RenameOutcome, Fault> rename_no_replace(const std::string& from,
                                                                    const std::string& to);

// Flushes the directory's entries; a file system that cannot is no failure.
[[nodiscard]] Fault sync_directory(const std::string& path);

// Removes the file or empty directory; a missing one is no failure.
[[nodiscard]] Fault remove(const std::string& path, bool directory);

[[nodiscard]] Fault list_directory(const std::string& path, std::vector<DirectoryEntry>& entries);

// Opens a regular file for reading, with its size; the message is whole.
[[nodiscard]] std::expected<InputFile, std::string> open_for_reading(const std::string& path);

// Reads some bytes from the offset: how many (zero: the file ends there).
[[nodiscard]] std::expected<std::size_t, Fault> read_some(system::NativeHandle file,
                                                          std::uint64_t offset, std::uint8_t* bytes,
                                                          std::size_t size);

// Opens (creating it) and locks the file without waiting; nothing when
// another holder has it. The message is whole.
[[nodiscard]] std::expected<std::optional<FileLock>, std::string> try_lock_file(
    const std::string& path, LockFileAccess access);

}  // namespace side
}  // namespace qv::tessary
