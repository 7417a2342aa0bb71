/*
 * Builds the script directory from the executable's path text alone, without touching the disk or
 * collapsing the .. part, and picks the node program.
 */
#include "locations.h"

#include <filesystem>

namespace qv::opcua {

std::string script_dir_for(const std::string& executable) {
  std::filesystem::path bin_dir = std::filesystem::path(executable).parent_path();
  if (bin_dir.empty()) bin_dir = ".";
  return (bin_dir / ".." / "share" / "qv-pipeline" / "opcua").string();
}

std::string node_program(const std::optional<std::string>& env_value) {
  return env_value && !env_value->empty() ? *env_value : "node";
}

}  // namespace qv::opcua
