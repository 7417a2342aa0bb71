#pragma once

// The store's only door to the file system: every operating-system call of
// the library sits behind these functions (file_io_posix.cpp). Messages name
// the operation, the path and the system's reason. Any thread may call them.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qv::tessary {

// An open file; the handle is opaque so no OS type leaks out.
struct OutputFile {
  std::intptr_t handle = -1;
  std::string path;
};

// Creates the directory and any missing parents; existing ones are fine.
[[nodiscard]] std::expected<void, std::string> make_directories(const std::string& path);

// Creates a new file for writing; fails when the name exists.
[[nodiscard]] std::expected<OutputFile, std::string> create_new_file(const std::string& path);

[[nodiscard]] std::expected<void, std::string> write_all(const OutputFile& file,
                                                         std::span<const std::uint8_t> bytes);

// Flushes the file's data and size to the disk.
[[nodiscard]] std::expected<void, std::string> sync_file(const OutputFile& file);

// Closes the handle even when reporting a failure; the file is then closed.
[[nodiscard]] std::expected<void, std::string> close_file(OutputFile& file);

// What a rename that must not replace anything found.
enum class RenameOutcome { kRenamed, kTargetExists };

// Gives the file its new name unless that name is taken.
[[nodiscard]] std::expected<RenameOutcome, std::string> rename_no_replace(const std::string& from,
                                                                          const std::string& to);

// Makes the directory's entries (a new name) durable.
[[nodiscard]] std::expected<void, std::string> sync_directory(const std::string& path);

// Removes a file; a missing file is not an error.
[[nodiscard]] std::expected<void, std::string> remove_file(const std::string& path);

}  // namespace qv::tessary
