#include "service/metrics_endpoint.h"

// The build without an HTTP server library (the Windows one: cpp-httplib is
// not packaged for MinGW). "--metrics-file" serves the textfile collectors.

namespace qv::service {

class MetricsEndpoint {};

void MetricsEndpointStop::operator()(MetricsEndpoint* endpoint) const { delete endpoint; }

bool metrics_endpoint_available() { return false; }

std::expected<MetricsEndpointHandle, std::string> start_metrics_endpoint(const ListenAddress&,
                                                                         std::vector<std::string>) {
  return std::unexpected(std::string(kNoMetricsEndpointMessage));
}

int endpoint_port(const MetricsEndpoint&) { return 0; }

void publish(MetricsEndpoint&, const RunFigures&, bool, bool) {}

}  // namespace qv::service
