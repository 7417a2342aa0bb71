#pragma once

// The HTTP endpoint of "--metrics-listen": GET (and HEAD) of /metrics, /healthz
// and /readyz, served by a few threads of its own from the figures the loop
// last published. A slow or malformed client holds one of those threads for
// at most the endpoint's time limits and never the loop. Other methods get
// 405, other paths 404, oversized requests 4xx, from the HTTP library.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/run_metrics.h"

namespace qv::service {

struct ListenAddress {
  std::string host = "127.0.0.1";  // loopback unless one is named
  int port = 0;                    // 0: any free port
};

// "HOST:PORT", "[IPv6]:PORT", ":PORT" or "PORT"; the port 0 to 65535.
[[nodiscard]] std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// Whether this build can serve "--metrics-listen" at all.
[[nodiscard]] bool metrics_endpoint_available();

// Why it cannot, for the user.
inline constexpr std::string_view kNoMetricsEndpointMessage =
    "--metrics-listen is not available in this build (no HTTP server library); use "
    "--metrics-file with a textfile collector instead";

class MetricsEndpoint;
struct MetricsEndpointStop {
  void operator()(MetricsEndpoint* endpoint) const;  // stops the threads and closes the socket
};
using MetricsEndpointHandle = std::unique_ptr<MetricsEndpoint, MetricsEndpointStop>;

// Listens on the address and serves from its own threads; the message names
// the address when it cannot. Main thread.
[[nodiscard]] std::expected<MetricsEndpointHandle, std::string> start_metrics_endpoint(
    const ListenAddress& address, std::vector<std::string> node_ids);

// The port listened on (the one chosen when 0 was asked for).
[[nodiscard]] int endpoint_port(const MetricsEndpoint& endpoint);

// "http://HOST:PORT/metrics" with the port listened on.
[[nodiscard]] std::string endpoint_url(const ListenAddress& address,
                                       const MetricsEndpoint& endpoint);

// What the next requests are answered from: a copy of the figures, whether the
// loop runs (/healthz) and whether the engine is ready (/readyz). Main thread;
// takes the endpoint's lock only to copy.
void publish(MetricsEndpoint& endpoint, const RunFigures& figures, bool healthy, bool ready);

}  // namespace qv::service
