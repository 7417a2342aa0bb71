#pragma once

// The type registry: which datatypes ports and parameters may carry, how their
// values are stored, and which output datatype may feed which input datatype.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/storage_kind.h"
#include "document/json_text.h"

namespace qv::catalog {

inline constexpr std::string_view kTypeRegistryFileName = "type_registry.v0.json";
inline constexpr std::string_view kTypeRegistryPathVariable = "QV_TYPE_REGISTRY_V0_PATH";

struct DatatypeEntry {
  std::string id;
  std::string port_canonical_iri;
  std::string parameter_canonical_iri;  // empty without a parameter section
  StorageKind storage_kind = StorageKind::kNone;
  std::vector<std::string> compatible_output_to_input_ids;
};

// What a lookup returns: the entry without its compatibility list.
struct DatatypeInfo {
  std::string id;
  std::string port_canonical_iri;
  std::string parameter_canonical_iri;
  StorageKind storage_kind = StorageKind::kNone;
};

struct TypeRegistry {
  std::vector<DatatypeEntry> entries;  // file order
  std::unordered_map<std::string, std::size_t> port_aliases;
  std::unordered_map<std::string, std::size_t> parameter_aliases;
  std::unordered_map<std::string, std::size_t> ids;
};

// Files to try, in order: the variable, beside the program, the installed data
// directory seen from the program (<bin>/../share/qv-pipeline), the build default.
[[nodiscard]] std::vector<std::string> type_registry_candidate_paths();

// Loads the registry from the first candidate that opens and parses.
[[nodiscard]] std::expected<TypeRegistry, std::string> load_type_registry();
[[nodiscard]] std::expected<TypeRegistry, std::string> load_type_registry_from(
    const std::vector<std::string>& candidates);

// Checks an already parsed registry document.
[[nodiscard]] std::expected<TypeRegistry, std::string> read_type_registry(
    const document::Json& document);

[[nodiscard]] std::optional<DatatypeInfo> find_port_datatype(const TypeRegistry& registry,
                                                             std::string_view iri);
[[nodiscard]] std::optional<DatatypeInfo> find_parameter_datatype(const TypeRegistry& registry,
                                                                  std::string_view iri);
[[nodiscard]] bool is_compatible_output_to_input(const TypeRegistry& registry,
                                                 std::string_view output_iri,
                                                 std::string_view input_iri);

}  // namespace qv::catalog
