#pragma once

// Whether a shared library file holds what its own headers promise, checked
// before the loader maps it: a file cut short (a copy in progress, a full
// disk) is otherwise mapped past its end, and the first touch of a missing
// page ends the process with SIGBUS.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace qv::plugins {

// Reads count bytes at offset into out; false when the file has fewer.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<unsigned char> out)>;

// True when every part the headers name lies inside the file's size: for
// ELF the program segments, the section table and the sections that have
// file contents; for PE the headers, the sections' raw data and the COFF
// symbol and string tables. A file of neither format is left to the loader (true).
[[nodiscard]] bool library_parts_present(std::uint64_t file_size, const ReadAt& read_at);

// The same for a file on disk; false when it cannot be read. Any thread.
[[nodiscard]] bool library_file_complete(const std::filesystem::path& path);

}  // namespace qv::plugins
