#pragma once

// Where the programs find their Node.js scripts and the node program.

#include <optional>
#include <string>

namespace qv::opcua {

// <directory of the executable>/../share/qv-pipeline/opcua: the install layout,
// which the build tree repeats beside its bin/ directory.
std::string script_dir_for(const std::string& executable);

// QV_OPCUA_NODE when set and non-empty, else "node" searched on PATH.
std::string node_program(const std::optional<std::string>& env_value);

}  // namespace qv::opcua
