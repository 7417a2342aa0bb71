/*
 * Matches a storage name against a fixed list by exact, case-sensitive comparison.
 */
#include "catalog/storage_kind.h"

namespace qv::catalog {

std::optional<StorageKind> storage_kind_from_name(std::string_view name) {
  if (name == "QV_STORAGE_BOOL") return StorageKind::kBool;
  if (name == "QV_STORAGE_I64") return StorageKind::kI64;
  if (name == "QV_STORAGE_F64") return StorageKind::kF64;
  if (name == "QV_STORAGE_STRING") return StorageKind::kString;
  if (name == "QV_STORAGE_JSON") return StorageKind::kJson;
  if (name == "QV_STORAGE_VECTOR_F64") return StorageKind::kVectorF64;
  // No name maps to kNone, so callers can tell an unknown text by the empty result.
  return std::nullopt;
}

}  // namespace qv::catalog
