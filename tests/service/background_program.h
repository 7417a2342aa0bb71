#pragma once

// What the service tests do beside the programs they run in the background
// (support/background_program.h). POSIX only: its one implementation is
// background_program_posix_support.cpp.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/background_program.h"
#include "support/test_support.h"

namespace qv::test {

// The engine with the policy gate opened.
std::vector<platform::EnvChange> engine_env(std::vector<platform::EnvChange> env);

// A loopback port nothing listened on a moment ago.
int free_port();

// The port of the engine's "serving metrics on http://HOST:PORT/metrics" line
// in the file, once it is there; 0 after a generous deadline.
int wait_for_metrics_port(const std::string& err_path);

// Connects to the loopback port, sends the bytes (half of them, then after
// `pause` the rest, when `pause` is not zero: a slow client), ends its side of
// the connection unless `stall`, and returns what came back before the server
// closed the connection or 10 s passed.
std::string raw_exchange(int port, const std::string& request,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                         bool stall = false);

// Sends a request line and then header lines for as long as the server takes
// them, at most `limit`; whether the server closed the connection first.
bool flood_headers(int port, std::chrono::milliseconds limit);

}  // namespace qv::test
