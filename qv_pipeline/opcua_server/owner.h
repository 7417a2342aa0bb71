#pragma once

// The resident owner: listens on the private directory's socket, refuses peers
// of other users, and passes reads to one Node.js session worker that keeps the
// OPC UA sessions open. Ends after an idle time without requests.

#include <chrono>
#include <optional>
#include <string>

namespace qv::opcua {

constexpr std::chrono::seconds kDefaultOwnerIdle{300};

// QV_OPCUA_OWNER_IDLE_SECONDS as a whole number of seconds from 1 up, else the default.
std::chrono::seconds owner_idle_time(const std::optional<std::string>& env_value);

// Runs the owner until it is idle or stopped; returns the process exit code.
// Exits at once with 0 when another owner holds the directory's lock.
int run_owner(const std::string& dir);

}  // namespace qv::opcua
