#pragma once

// Finds, loads and lists step plugin libraries, and hands out the entry points
// of the steps they implement.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/library.h"
#include "qv/step_plugin.h"

namespace qv::plugins {

struct PluginLibrary {
  platform::Library module;
  std::string path;  // as passed to the loader; used in messages and the listing
  ListStepsFn list_steps = nullptr;
  ResolveStepFn resolve_step = nullptr;
  std::vector<std::string> step_iris;  // non-null IRIs the library listed, in its order
};

class PluginHost;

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

// Libraries stay loaded until the process ends. Every resolved vtable record
// is kept at a fixed address for the host's whole life, also when plugins are
// loaded again: a plan built earlier may still point at it. Only the
// functions of this file change a host, so nothing else can drop a record.
// One thread uses a host (the driver's, before any iteration runs); the
// records it hands out may then be read from any thread.
class PluginHost {
 public:
  PluginHost() = default;
  // Plans point into the records it owns: copies would not be their owner.
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // The libraries of the latest load, in load order.
  [[nodiscard]] const std::vector<PluginLibrary>& libraries() const { return libraries_; }
  // The step's record if it was resolved since the latest load, else null.
  [[nodiscard]] const StepVTable* cached_vtable(const std::string& step_iri) const;
  // Why the system refused the library the latest load failed on (the
  // loader's own text: an undefined symbol, a missing dependency), escaped to
  // one line; empty when the load did not fail that way.
  [[nodiscard]] const std::string& system_reason() const { return system_reason_; }

 private:
  friend std::expected<void, std::string> load_plugins(PluginHost&, const std::vector<std::string>&,
                                                       bool);
  friend std::expected<const StepVTable*, std::string> resolve_step(PluginHost&,
                                                                    const std::string&);
  friend const StepVTable* store_vtable(PluginHost&, const std::string&, const StepVTable&);
  friend std::string library_path_for(const PluginHost&, const std::string&);

  std::vector<PluginLibrary> libraries_;
  std::unordered_map<std::string, std::size_t> step_index_;  // IRI -> first library listing it
  std::unordered_map<std::string, const StepVTable*> vtable_cache_;  // latest load only
  std::vector<std::unique_ptr<StepVTable>> vtable_records_;          // never shrinks
  std::string system_reason_;
};

[[nodiscard]] std::size_t library_count(const PluginHost& host);
[[nodiscard]] std::size_t step_count(const PluginHost& host);

}  // namespace qv::plugins
