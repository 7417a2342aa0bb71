#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::catalog {

// How values of a datatype are held at run time; the numbers are those of
// the plugin interface's QV_STORAGE_* constants.
enum class StorageKind : std::int32_t {
  kNone = 0,
  kBool = 2,
  kI64 = 3,
  kF64 = 4,
  kString = 5,
  kJson = 6,
  kVectorF64 = 7,
};

// The registry file's name for a kind ("QV_STORAGE_F64"); nothing for other texts.
[[nodiscard]] std::optional<StorageKind> storage_kind_from_name(std::string_view name);

}  // namespace qv::catalog
