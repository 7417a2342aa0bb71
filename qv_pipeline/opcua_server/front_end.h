#pragma once

// The front end's side of the local socket: find or start the owner, send one
// request, wait for its reply.

#include <chrono>
#include <expected>
#include <string>

#include "platform/os.h"

namespace qv::opcua {

// How long a newly started owner may take to listen.
constexpr std::chrono::seconds kOwnerStartLimit{5};
// What a call that started the owner or the session worker may take beyond
// its own timeout: the worker loads the OPC UA stack (seconds) first.
constexpr std::chrono::seconds kWorkerStartAllowance{30};
// What any other call may take beyond its own timeout: the owner's margin for
// the worker's reply (it ends a worker that misses it) and the local round trip.
// A reader tries several times per iteration, so a stopped owner costs each
// attempt this much beyond the timeout.
constexpr std::chrono::milliseconds kReplyMargin{1000};

struct ExchangeError {
  bool no_owner = false;  // nothing listens and none was to be started
  bool dropped = false;   // connected, but the owner closed before it replied
  std::string message;
};

// Returns the reply line. The call is bounded by `timeout` plus kReplyMargin,
// or plus kWorkerStartAllowance when it starts the owner or the owner starts
// the worker for it. With start_owner an owner is started when none listens
// (several front ends may race; the owner's lock picks one), and an owner that
// replies it cannot start its worker is replaced once.
std::expected<std::string, ExchangeError> exchange_with_owner(const std::string& dir,
                                                              const std::string& request,
                                                              std::chrono::milliseconds timeout,
                                                              bool start_owner);

}  // namespace qv::opcua
