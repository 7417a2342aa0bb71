#include "plugins/plugin_host.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "document/control_bytes.h"
#include "platform/library.h"
#include "plugins/library_file.h"
#include "plugins/plugin_scan.h"

namespace qv::plugins {
namespace {

using document::escape_control_bytes;

namespace fs = std::filesystem;

// Duplicated IRI -> the library paths that claim it, in the order reported.
// Ordered so that the first entry is the IRI that sorts first in byte order.
using DuplicateTable = std::map<std::string, std::vector<std::string>>;

std::expected<std::vector<fs::path>, std::string> collect_candidates(
    const std::vector<std::string>& directories, bool recursive) {
  std::vector<fs::path> candidates;
  for (const std::string& directory : directories) {
    auto found = scan_plugin_directory(directory, recursive);
    if (!found) return std::unexpected(std::move(found.error()));
    candidates.insert(candidates.end(), found->begin(), found->end());
  }
  sort_plugin_paths(candidates);
  return drop_prefixed_duplicates(candidates);
}

// The loader takes the narrow form; a Windows name outside the active code
// page has none.
std::expected<std::string, std::string> loader_path(const fs::path& path) {
  try {
    return path.string();
  } catch (const std::exception&) {
    std::u8string text = path.u8string();
    return std::unexpected("Plugin path cannot be represented in the active code page: " +
                           escape_control_bytes(std::string(text.begin(), text.end())));
  }
}

// Copies the listed IRIs at once: the library may reuse their memory. Null
// entries and repeats within the library are left out. Nothing thrown by the
// plugin crosses into the engine.
std::optional<std::vector<std::string>> listed_step_iris(ListStepsFn list_steps) noexcept {
  try {
    const char* const* entries = nullptr;
    std::uint64_t count = list_steps(&entries);
    std::vector<std::string> iris;
    if (entries == nullptr) return iris;
    std::set<std::string> seen;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (entries[i] == nullptr) continue;
      std::string iri(entries[i]);
      if (seen.insert(iri).second) iris.push_back(std::move(iri));
    }
    return iris;
  } catch (...) {
    return std::nullopt;
  }
}

using StepIndex = std::unordered_map<std::string, std::size_t>;

// Indexes the library's IRIs under the position it is about to take; an IRI
// another library already listed keeps its first owner and is recorded.
void index_steps(const std::vector<PluginLibrary>& libraries, StepIndex& step_index,
                 const PluginLibrary& library, DuplicateTable& duplicates) {
  const std::size_t position = libraries.size();
  for (const std::string& iri : library.step_iris) {
    auto [entry, added] = step_index.try_emplace(iri, position);
    if (added) continue;
    std::vector<std::string>& paths = duplicates[iri];
    paths.push_back(libraries[entry->second].path);
    paths.push_back(library.path);
  }
}

// Loads one candidate; a library without both exports is released and
// skipped without a message.
std::expected<void, std::string> load_candidate(std::vector<PluginLibrary>& libraries,
                                                StepIndex& step_index, const fs::path& candidate,
                                                DuplicateTable& duplicates,
                                                std::string& system_reason) {
  auto path = loader_path(candidate);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!library_file_complete(candidate)) {
    system_reason = "the file ends before the parts its headers name (cut short?)";
    return std::unexpected("Failed to load plugin: " + escape_control_bytes(*path));
  }
  auto module = platform::open_library(*path);
  if (!module) {
    system_reason = escape_control_bytes(module.error());
    return std::unexpected("Failed to load plugin: " + escape_control_bytes(*path));
  }

  auto list_steps = reinterpret_cast<ListStepsFn>(platform::find_symbol(*module, kListStepsExport));
  auto resolve =
      reinterpret_cast<ResolveStepFn>(platform::find_symbol(*module, kResolveStepExport));
  if (list_steps == nullptr || resolve == nullptr) {
    platform::close_library(*module);
    return {};
  }
  auto iris = listed_step_iris(list_steps);
  // Left loaded, not listed: after a throw its state is unknown, and
  // unloading would run its code once more.
  if (!iris) return std::unexpected("Failed to load plugin: " + escape_control_bytes(*path));

  PluginLibrary library{*module, std::move(*path), list_steps, resolve, std::move(*iris)};
  index_steps(libraries, step_index, library, duplicates);
  libraries.push_back(std::move(library));
  return {};
}

// Three lines: the line feeds are the message's own, while the IRI and the
// paths are escaped so that neither can add a line.
std::string duplicate_message(const DuplicateTable& duplicates) {
  const auto& [iri, paths] = *duplicates.begin();
  std::string message =
      "Duplicate step implementation detected:\n  step IRI: " + escape_control_bytes(iri) +
      "\n  libraries: ";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) message += ", ";
    message += escape_control_bytes(paths[i]);
  }
  return message;
}

// The library's answer; a plugin that throws has failed to resolve.
std::int32_t ask_library(ResolveStepFn resolve, const std::string& iri,
                         StepVTable& vtable) noexcept {
  try {
    return resolve(iri.c_str(), &vtable);
  } catch (...) {
    return -1;
  }
}

}  // namespace

std::expected<void, std::string> load_plugins(PluginHost& host,
                                              const std::vector<std::string>& directories,
                                              bool recursive) {
  // Earlier libraries stay loaded and their vtable records stay stored: an
  // earlier plan may still point into both.
  host.libraries_.clear();
  host.step_index_.clear();
  host.vtable_cache_.clear();
  host.system_reason_.clear();

  auto candidates = collect_candidates(directories, recursive);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  DuplicateTable duplicates;
  for (const fs::path& candidate : *candidates) {
    auto loaded = load_candidate(host.libraries_, host.step_index_, candidate, duplicates,
                                 host.system_reason_);
    if (!loaded) return loaded;
  }
  if (!duplicates.empty()) return std::unexpected(duplicate_message(duplicates));
  return {};
}

std::expected<const StepVTable*, std::string> resolve_step(PluginHost& host,
                                                           const std::string& step_iri) {
  if (const StepVTable* cached = host.cached_vtable(step_iri)) return cached;
  auto owner = host.step_index_.find(step_iri);
  if (owner == host.step_index_.end())
    return std::unexpected("No plugin provides step: " + escape_control_bytes(step_iri));

  StepVTable vtable{};
  if (ask_library(host.libraries_[owner->second].resolve_step, step_iri, vtable) != 0)
    return std::unexpected("Plugin failed to resolve step: " + escape_control_bytes(step_iri));
  return store_vtable(host, step_iri, vtable);
}

const StepVTable* store_vtable(PluginHost& host, const std::string& step_iri,
                               const StepVTable& vtable) {
  host.vtable_records_.push_back(std::make_unique<StepVTable>(vtable));
  const StepVTable* stored = host.vtable_records_.back().get();
  host.vtable_cache_[step_iri] = stored;
  return stored;
}

const StepVTable* PluginHost::cached_vtable(const std::string& step_iri) const {
  auto cached = vtable_cache_.find(step_iri);
  return cached == vtable_cache_.end() ? nullptr : cached->second;
}

std::string library_path_for(const PluginHost& host, const std::string& step_iri) {
  auto owner = host.step_index_.find(step_iri);
  if (owner == host.step_index_.end()) return {};
  return host.libraries_[owner->second].path;
}

std::size_t library_count(const PluginHost& host) { return host.libraries().size(); }

std::size_t step_count(const PluginHost& host) {
  std::size_t count = 0;
  for (const PluginLibrary& library : host.libraries()) count += library.step_iris.size();
  return count;
}

}  // namespace qv::plugins
