#pragma once

// Finds, loads and lists step plugin libraries, and hands out the entry points
// of the steps they implement.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "qv/step_plugin.h"

namespace qv::plugins {

struct PluginLibrary {
  platform::Library module;
  std::string path;  // as passed to the loader; used in messages and the listing
  ListStepsFn list_steps = nullptr;
  ResolveStepFn resolve_step = nullptr;
  std::vector<std::string> step_iris;  // non-null IRIs the library listed, in its order
};

// Libraries stay loaded until the process ends. Every resolved vtable record
// is kept at a fixed address for the host's whole life, also when plugins are
// loaded again: a plan built earlier may still point at it.
struct PluginHost {
  std::vector<PluginLibrary> libraries;                     // load order
  std::unordered_map<std::string, std::size_t> step_index;  // IRI -> first library listing it
  std::unordered_map<std::string, const StepVTable*> vtable_cache;  // current load only
  std::vector<std::unique_ptr<StepVTable>> vtable_records;          // never shrinks
};

// Scans the directories, loads every plugin library and indexes its steps.
// Loading again forgets the earlier libraries' steps (they stay loaded) and
// asks plugins afresh; vtables handed out before stay valid.
[[nodiscard]] std::expected<void, std::string> load_plugins(
    PluginHost& host, const std::vector<std::string>& directories, bool recursive);

// Entry points of a step, from the cache or asked of its library once.
[[nodiscard]] std::expected<const StepVTable*, std::string> resolve_step(
    PluginHost& host, const std::string& step_iri);

// Keeps a copy of the record for the host's life and makes it the step's
// cached entry points; returns the stored copy.
const StepVTable* store_vtable(PluginHost& host, const std::string& step_iri,
                               const StepVTable& vtable);

// Path of the library that lists the step; empty when none does.
[[nodiscard]] std::string library_path_for(const PluginHost& host, const std::string& step_iri);

[[nodiscard]] std::size_t library_count(const PluginHost& host);
[[nodiscard]] std::size_t step_count(const PluginHost& host);

}  // namespace qv::plugins
