#pragma once

// Finding candidate plugin library files and putting them in load order.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::plugins {

// True when the last element of the path ends in the platform's library suffix
// (".so", ".dll"), compared case-sensitively. A name that is only the suffix,
// ".", ".." or empty has no extension.
[[nodiscard]] bool has_plugin_extension(const std::filesystem::path& path);

// Library files in the directory (and the whole tree below it when recursive;
// directory links are not followed), in ascending path order. The error is
// the exact message: a missing directory, or one that cannot be listed.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> scan_plugin_directory(
    const std::string& directory, bool recursive);

// Ascending path order: root name, root directory, then element by element,
// so the order depends neither on separator runs nor on listing order.
void sort_plugin_paths(std::vector<std::filesystem::path>& paths);

// Drops "libNAME" when "NAME" is also present (file names compared with ASCII
// letters lower-cased, wherever the files are); keeps the order of the rest.
[[nodiscard]] std::vector<std::filesystem::path> drop_prefixed_duplicates(
    const std::vector<std::filesystem::path>& sorted_paths);

}  // namespace qv::plugins
