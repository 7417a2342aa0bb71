#pragma once

// Step descriptions read from step catalog documents.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/storage_kind.h"
#include "catalog/type_registry.h"

namespace qv::catalog {

enum class ParallelismModel : std::int32_t {
  kSerial = 0,
  kOpenMP = 1,
  kTBB = 2,
  kBLAS = 3,
  kMKL = 4,
  kCUDA = 5,
  kExternal = 6,
  kUnknown = 7,
};

// Unset optionals: the catalog gives no value; the thread budget decides.
struct StepParallelism {
  ParallelismModel model = ParallelismModel::kSerial;
  std::optional<std::int32_t> preferred_threads;
  std::optional<std::int32_t> max_threads;
  std::optional<bool> deterministic;
  std::optional<std::int32_t> schema_version;
};

struct ParameterDescriptor {
  std::string iri;
  std::string key;  // may be empty
  StorageKind storage_kind = StorageKind::kNone;
  std::string datatype;      // canonical parameter IRI; empty when none
  std::string default_json;  // compact JSON text
  bool has_default = false;
  bool required = false;
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::vector<std::string> allowed_values;  // empty: no restriction
};

struct PortDescriptor {
  std::string iri;
  std::string key;  // may be empty
  StorageKind storage_kind = StorageKind::kNone;
  std::string datatype;  // canonical port IRI; empty when none
  bool is_multi = false;
};

// The three lists are sorted by key in unsigned byte order; parameter values,
// payload arrays and generated index constants follow that order.
struct StepDescriptor {
  std::string iri;
  StepParallelism parallelism;
  std::vector<ParameterDescriptor> parameters;
  std::vector<PortDescriptor> inputs;
  std::vector<PortDescriptor> outputs;
};

// Step IRI (expanded) -> description.
using StepCatalog = std::unordered_map<std::string, StepDescriptor>;

// Loads the type registry, then reads the documents in order.
[[nodiscard]] std::expected<StepCatalog, std::string> load_step_catalog(
    const std::vector<std::string>& paths);

// Reads the documents in order with an already loaded registry; a later step
// with the same IRI replaces an earlier one.
[[nodiscard]] std::expected<StepCatalog, std::string> read_step_catalogs(
    const std::vector<std::string>& paths, const TypeRegistry& registry);

[[nodiscard]] ParallelismModel parse_parallelism_model(std::string_view text);

}  // namespace qv::catalog
