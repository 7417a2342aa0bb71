/*
 * Reads the datatype registry from the first candidate file that parses, and answers lookups by
 * port or parameter IRI. Entries sit in one vector; the id map and the two alias maps hold
 * positions in it, so entries must not be reordered or removed once registered. Loading validates
 * each entry in document order, then checks the references between entries, and the first error
 * discards the whole registry. Lookups go from alias to position to entry, and the compatibility
 * test builds on two such lookups.
 */
#include "catalog/type_registry.h"

#include <algorithm>
#include <filesystem>

#include "document/control_bytes.h"
#include "document/json_ld.h"
#include "platform/env.h"
#include "platform/process.h"

namespace qv::catalog {
namespace {

using document::escape_control_bytes;
using document::find_member;
using document::Json;

std::string quoted_entry(const std::string& id) {
  return "Type registry datatype '" + escape_control_bytes(id) + "' ";
}

// Guards the later operator[] reads: on a const JSON object these need the key to be present, and
// the string conversion needs the type to match.
bool has_string(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  return member != nullptr && member->is_string();
}

// Enters one section's aliases into its map; an alias listed twice by the same
// entry is harmless, one claimed by two entries is not.
std::expected<void, std::string> register_aliases(
    const Json& aliases, std::string_view section, std::size_t index,
    std::unordered_map<std::string, std::size_t>& map) {
  // Only the listed aliases are entered. A canonical IRI can be looked up only if it also appears
  // in its own alias list.
  if (!aliases.is_array())
    return std::unexpected("Type registry " + std::string(section) + " aliases must be an array");
  for (const Json& alias : aliases) {
    if (!alias.is_string())
      return std::unexpected("Type registry " + std::string(section) + " alias must be a string");
    const std::string& text = alias.get_ref<const std::string&>();
    // try_emplace keeps the first owner. If entry 0 claimed an alias and entry 2 lists it again,
    // found->second stays 0, differs from 2, and the load fails; a repeat within entry 0 compares
    // equal and passes.
    auto [found, inserted] = map.try_emplace(text, index);
    if (!inserted && found->second != index)
      return std::unexpected("Duplicate type registry alias: " + escape_control_bytes(text));
  }
  return {};
}

std::expected<void, std::string> read_parameter_section(const Json& entry, const std::string& id,
                                                        std::size_t index, TypeRegistry& registry,
                                                        DatatypeEntry& accepted) {
  const Json* section = find_member(entry, "parameter");
  // The section is optional: without it the datatype has no parameter aliases, so no parameter
  // lookup finds it.
  if (section == nullptr || section->is_null()) return {};
  if (!section->is_object())
    return std::unexpected(quoted_entry(id) + "parameter section must be an object or null");
  if (!has_string(*section, "canonical_iri"))
    return std::unexpected(quoted_entry(id) + "missing parameter canonical_iri");
  const Json* aliases = find_member(*section, "aliases");
  if (aliases == nullptr) return std::unexpected(quoted_entry(id) + "missing parameter aliases");
  accepted.parameter_canonical_iri = (*section)["canonical_iri"].get<std::string>();
  // Ports and parameters use separate maps, so the same IRI may serve as a port alias of one entry
  // and a parameter alias of another.
  return register_aliases(*aliases, "parameter", index, registry.parameter_aliases);
}

std::expected<void, std::string> read_compatibility(const Json& entry, const std::string& id,
                                                    DatatypeEntry& accepted) {
  const Json* list = find_member(entry, "compatible_output_to_input_ids");
  // The list itself is required, but it may be empty, which makes the output compatible with
  // nothing.
  if (list == nullptr || !list->is_array())
    return std::unexpected(quoted_entry(id) + "missing compatible_output_to_input_ids");
  for (const Json& target : *list) {
    if (!target.is_string())
      return std::unexpected(quoted_entry(id) + "compatibility ids must be strings");
    accepted.compatible_output_to_input_ids.push_back(target.get<std::string>());
  }
  return {};
}

// One element of "datatypes"; its index is the number of entries accepted before it.
std::expected<void, std::string> read_entry(const Json& entry, TypeRegistry& registry) {
  if (!entry.is_object()) return std::unexpected("Type registry datatypes entry must be an object");
  if (!has_string(entry, "id"))
    return std::unexpected("Type registry datatype entry missing string id");
  // The maps receive this position before the entry is stored. It becomes valid only with the
  // push_back at the end, so nothing may be added to entries in between; on an error the caller
  // drops the registry, and the dangling positions with it.
  const std::size_t index = registry.entries.size();
  DatatypeEntry accepted;
  accepted.id = entry["id"].get<std::string>();
  // Refers into accepted, so it must not be used after the entry is moved into the vector.
  const std::string& id = accepted.id;
  if (!registry.ids.try_emplace(id, index).second)
    return std::unexpected("Duplicate type registry datatype id: " + escape_control_bytes(id));

  if (!has_string(entry, "storage_kind"))
    return std::unexpected(quoted_entry(id) + "missing storage_kind");
  const std::string& kind_name = entry["storage_kind"].get_ref<const std::string&>();
  auto kind = storage_kind_from_name(kind_name);
  if (!kind)
    return std::unexpected("Unsupported type registry storage kind: " +
                           escape_control_bytes(kind_name));
  accepted.storage_kind = *kind;

  const Json* port = find_member(entry, "port");
  if (port == nullptr || !port->is_object())
    return std::unexpected(quoted_entry(id) + "missing port section");
  if (!has_string(*port, "canonical_iri"))
    return std::unexpected(quoted_entry(id) + "missing port canonical_iri");
  const Json* port_aliases = find_member(*port, "aliases");
  if (port_aliases == nullptr) return std::unexpected(quoted_entry(id) + "missing port aliases");
  accepted.port_canonical_iri = (*port)["canonical_iri"].get<std::string>();

  // The parameter section is checked and registered before the port aliases.
  auto parameter = read_parameter_section(entry, id, index, registry, accepted);
  if (!parameter) return parameter;
  auto ports = register_aliases(*port_aliases, "port", index, registry.port_aliases);
  if (!ports) return ports;
  auto compatibility = read_compatibility(entry, id, accepted);
  if (!compatibility) return compatibility;

  // Reached only when every check has passed, which puts the entry at exactly the position the
  // maps already hold.
  registry.entries.push_back(std::move(accepted));
  return {};
}

// Compatibility ids may name later entries, so they are checked once all are in.
std::expected<void, std::string> check_compatibility_ids(const TypeRegistry& registry) {
  for (const DatatypeEntry& entry : registry.entries)
    for (const std::string& target : entry.compatible_output_to_input_ids)
      if (!registry.ids.contains(target))
        return std::unexpected(quoted_entry(entry.id) + "references unknown compatibility id '" +
                               escape_control_bytes(target) + "'");
  return {};
}

DatatypeInfo info_of(const DatatypeEntry& entry) {
  return DatatypeInfo{entry.id, entry.port_canonical_iri, entry.parameter_canonical_iri,
                      entry.storage_kind};
}

// Matching is exact, with no IRI expansion or case folding. The stored position needs no range
// check because a registry is returned only after all its entries were accepted.
std::optional<DatatypeInfo> find_in(const TypeRegistry& registry,
                                    const std::unordered_map<std::string, std::size_t>& aliases,
                                    std::string_view iri) {
  auto found = aliases.find(std::string(iri));
  if (found == aliases.end()) return std::nullopt;
  return info_of(registry.entries[found->second]);
}

}  // namespace

// The order is the precedence: the configured path, the program's directory, the share directory,
// then the built-in default. For a program in /opt/x/bin the third is
// /opt/x/bin/../share/qv-pipeline/ plus the file name.
std::vector<std::string> type_registry_candidate_paths() {
  std::vector<std::string> paths;
  auto configured = platform::get_env(std::string(kTypeRegistryPathVariable));
  if (configured && !configured->empty()) paths.push_back(*configured);
  auto program = platform::executable_path();
  // Without a known program path both derived candidates are left out, and the search goes from
  // the configured path straight to the default.
  if (program && !program->empty()) {
    const std::filesystem::path program_dir = std::filesystem::path(*program).parent_path();
    paths.push_back((program_dir / kTypeRegistryFileName).string());
    // An installed program keeps its data under share/, not beside itself in bin/.
    paths.push_back(
        (program_dir / ".." / "share" / "qv-pipeline" / kTypeRegistryFileName).string());
  }
  paths.emplace_back(QV_DEFAULT_TYPE_REGISTRY_PATH);
  return paths;
}

std::expected<TypeRegistry, std::string> load_type_registry() {
  return load_type_registry_from(type_registry_candidate_paths());
}

std::expected<TypeRegistry, std::string> load_type_registry_from(
    const std::vector<std::string>& candidates) {
  // Survives only if there is no non-empty candidate; otherwise the latest failure replaces it.
  // With a missing file followed by a malformed one, the caller sees the parse error.
  std::string message = "Type registry path is not configured";
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    auto parsed = document::read_json_file(path);
    if (!parsed) {
      message =
          parsed.error().opened
              ? "Failed to parse type registry: " + escape_control_bytes(parsed.error().description)
              : "Failed to open type registry: " + escape_control_bytes(path);
      continue;
    }
    // The first file that parses decides the result. If its content breaks a registry rule, that
    // error is returned and later candidates are not tried.
    return read_type_registry(*parsed);
  }
  return std::unexpected(std::move(message));
}

std::expected<TypeRegistry, std::string> read_type_registry(const document::Json& document) {
  const Json* datatypes = find_member(document, "datatypes");
  if (datatypes == nullptr || !datatypes->is_array())
    return std::unexpected("Type registry missing datatypes array");
  TypeRegistry registry;
  for (const Json& entry : *datatypes) {
    auto read = read_entry(entry, registry);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // Must follow the loop: entry 0 may name an id that is first registered by entry 3.
  auto checked = check_compatibility_ids(registry);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return registry;
}

std::optional<DatatypeInfo> find_port_datatype(const TypeRegistry& registry, std::string_view iri) {
  return find_in(registry, registry.port_aliases, iri);
}

std::optional<DatatypeInfo> find_parameter_datatype(const TypeRegistry& registry,
                                                    std::string_view iri) {
  return find_in(registry, registry.parameter_aliases, iri);
}

// The relation has a direction and comes only from the output's list. A datatype is not compatible
// even with itself unless it lists its own id.
bool is_compatible_output_to_input(const TypeRegistry& registry, std::string_view output_iri,
                                   std::string_view input_iri) {
  auto output = find_port_datatype(registry, output_iri);
  auto input = find_port_datatype(registry, input_iri);
  // An IRI that is no port alias counts as incompatible, not as an error.
  if (!output || !input) return false;
  // at() cannot miss here, since the id was taken from a registered entry.
  const DatatypeEntry& entry = registry.entries[registry.ids.at(output->id)];
  return std::ranges::find(entry.compatible_output_to_input_ids, input->id) !=
         entry.compatible_output_to_input_ids.end();
}

}  // namespace qv::catalog
