#include "header_generator/header_file.h"

#include <filesystem>
#include <fstream>
#include <random>

namespace qv::siggen {
namespace {

namespace fs = std::filesystem;

// Text mode: the platform's line ends, like any other text file it writes.
bool write_text(std::ofstream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

std::expected<void, std::string> write_in_place(const fs::path& target, std::string_view text,
                                                const std::string& path) {
  std::ofstream out(target, std::ios::out | std::ios::trunc);
  if (!out) return std::unexpected("Failed to open output: " + path);
  if (!write_text(out, text)) return std::unexpected("Failed to write output: " + path);
  return {};
}

// A name beside the target that no file uses yet; the caller's open may still
// lose a race, which only makes the write fail.
fs::path temporary_path_beside(const fs::path& target) {
  std::random_device random;
  fs::path candidate;
  std::error_code ignored;
  do {
    candidate = target.parent_path() /
                ("." + target.filename().string() + ".tmp" + std::to_string(random()));
  } while (fs::exists(fs::symlink_status(candidate, ignored)));
  return candidate;
}

// Where the bytes go: through a symbolic link to the file it names, so the
// link itself survives the rename.
fs::path resolve_target(const std::string& path) {
  fs::path target(path);
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(target, error))) {
    fs::path resolved = fs::canonical(target, error);
    if (!error) return resolved;
  }
  return target;
}

// Both existing: the same file however it is reached. Otherwise the same
// place once links and dot segments are resolved.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error) && !error) return true;
  fs::path left = fs::weakly_canonical(a, error);
  if (error) return false;
  fs::path right = fs::weakly_canonical(b, error);
  return !error && left == right;
}

}  // namespace

std::expected<void, std::string> check_output_is_no_catalog(
    const std::string& path, const std::vector<std::string>& catalog_paths) {
  for (const std::string& catalog : catalog_paths) {
    if (same_file(path, catalog)) {
      return std::unexpected("Output would overwrite step catalog: " + path);
    }
  }
  return {};
}

std::expected<void, std::string> write_header_file(const std::string& path, std::string_view text) {
  fs::path target = resolve_target(path);
  std::error_code error;
  fs::file_status status = fs::status(target, error);
  if (fs::is_directory(status)) return std::unexpected("Failed to open output: " + path);
  // A device or pipe cannot be renamed over (and must not be replaced).
  if (fs::exists(status) && !fs::is_regular_file(status)) return write_in_place(target, text, path);
  // The rename would replace a file we may not write to; opening it for
  // appending asks the same question without changing it.
  if (fs::exists(status) && !std::ofstream(target, std::ios::app)) {
    return std::unexpected("Failed to open output: " + path);
  }

  fs::path temporary = temporary_path_beside(target);
  std::ofstream out(temporary, std::ios::out | std::ios::trunc);
  if (!out) return std::unexpected("Failed to open output: " + path);
  bool written = write_text(out, text);
  if (written) fs::rename(temporary, target, error);
  if (!written || error) {
    fs::remove(temporary, error);
    return std::unexpected("Failed to write output: " + path);
  }
  return {};
}

}  // namespace qv::siggen
