#include "plugins/plugin_scan.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "document/control_bytes.h"
#include "platform/library.h"

namespace qv::plugins {
namespace {

namespace fs = std::filesystem;

// Names the directory as the user will recognise it. Converting a Windows
// name to the narrow form may fail; the UTF-8 form still names it.
std::string shown_path(const fs::path& path) {
  try {
    return path.string();
  } catch (const std::exception&) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
}

std::string list_error(const std::string& directory, const std::error_code& error) {
  return "Cannot list plugin directory: " + document::escape_control_bytes(directory) + ": " +
         document::escape_control_bytes(error.message());
}

// A name that vanished or a link that leads nowhere is simply not a plugin.
bool is_not_found(const fs::file_status& status) {
  return status.type() == fs::file_type::not_found;
}

// Adds the plugin files directly inside `directory` to `found`, and its
// subdirectories (not links to them) to `pending` when recursing.
bool scan_one_directory(const fs::path& directory, const std::string& shown, bool recursive,
                        std::vector<fs::path>& found, std::vector<fs::path>& pending,
                        std::string& message) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    fs::file_status own = entry.symlink_status(error);
    if (error && is_not_found(own)) {
      error.clear();
      continue;
    }
    if (error) break;
    if (recursive && fs::is_directory(own)) {
      pending.push_back(entry.path());
      continue;
    }
    // The extension is checked first so that unrelated files never cost a
    // status call that could fail.
    if (!has_plugin_extension(entry.path())) continue;
    // The entry's own status was readable, so only a link can fail here: one
    // that leads nowhere, loops or passes a closed directory. None of them
    // names a plugin, and one bad link must not hide the others.
    std::error_code target_error;
    fs::file_status target = entry.status(target_error);
    if (!target_error && fs::is_regular_file(target)) found.push_back(entry.path());
  }
  if (!error) return true;
  message = list_error(shown, error);
  return false;
}

std::string lower_case_file_name(const fs::path& path) {
  std::string name = shown_path(path.filename());
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

bool has_plugin_extension(const fs::path& path) {
  // extension() already gives nothing for ".", ".." and a name like ".so".
  return path.filename().extension() == fs::path(platform::plugin_library_suffix());
}

std::expected<std::vector<fs::path>, std::string> scan_plugin_directory(
    const std::string& directory, bool recursive) {
  const fs::path root(directory);
  std::error_code error;
  fs::file_status status = fs::status(root, error);
  if (is_not_found(status) || directory.empty())
    return std::unexpected("Plugin directory not found: " +
                           document::escape_control_bytes(directory));
  if (error) return std::unexpected(list_error(directory, error));

  std::vector<fs::path> found;
  std::vector<fs::path> pending{root};
  std::string message;
  while (!pending.empty()) {
    fs::path next = std::move(pending.back());
    pending.pop_back();
    std::string shown = next == root ? directory : shown_path(next);
    if (!scan_one_directory(next, shown, recursive, found, pending, message))
      return std::unexpected(std::move(message));
  }
  sort_plugin_paths(found);
  return found;
}

void sort_plugin_paths(std::vector<fs::path>& paths) {
  // Stable: "a//b.so" and "a/b.so" compare equal and keep their given order.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
}

std::vector<fs::path> drop_prefixed_duplicates(const std::vector<fs::path>& sorted_paths) {
  std::set<std::string> names;
  for (const fs::path& path : sorted_paths) names.insert(lower_case_file_name(path));

  std::vector<fs::path> kept;
  for (const fs::path& path : sorted_paths) {
    std::string name = lower_case_file_name(path);
    bool prefixed_twin =
        name.size() > 3 && name.starts_with("lib") && names.contains(name.substr(3));
    if (!prefixed_twin) kept.push_back(path);
  }
  return kept;
}

}  // namespace qv::plugins
