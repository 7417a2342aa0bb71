#pragma once

// The front end's side of the local socket: find or start the owner, send one
// request, wait for its reply.

#include <chrono>
#include <expected>
#include <string>

#include "os.h"

namespace qv::opcua {

// How long a newly started owner may take to listen.
constexpr std::chrono::seconds kOwnerStartLimit{5};
// What a read may take beyond its own timeout: the session worker loads the
// OPC UA stack (seconds) before the first read of a new owner.
constexpr std::chrono::seconds kWorkerStartAllowance{30};

struct ExchangeError {
  bool no_owner = false;  // nothing listens and none was to be started
  bool dropped = false;   // connected, but the owner closed before it replied
  std::string message;
};

// Returns the reply line. With start_owner, an owner is started when none
// listens (several front ends may race; the owner's lock picks one).
std::expected<std::string, ExchangeError> exchange_with_owner(const std::string& dir,
                                                              const std::string& request,
                                                              os::Clock::time_point deadline,
                                                              bool start_owner);

}  // namespace qv::opcua
