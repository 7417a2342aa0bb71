// The one file that includes the HTTP library: it brings the socket headers
// with it, which stay out of every header the engine shares.
#include <httplib.h>

#include <mutex>
#include <thread>

#include "service/metrics_endpoint.h"
#include "service/metrics_text.h"

namespace qv::service {
namespace {

// Enough for Prometheus, a probe and an operator's curl at once; more clients
// wait in the library's queue, never the loop.
constexpr std::size_t kServingThreads = 4;
constexpr time_t kRequestSeconds = 2;  // to read a request, and to write an answer
constexpr std::size_t kBodyLimit = 1024;
constexpr std::size_t kRequestsPerConnection = 16;

}  // namespace

class MetricsEndpoint {
 public:
  explicit MetricsEndpoint(std::vector<std::string> node_ids) : node_ids_(std::move(node_ids)) {}

  httplib::Server server;
  std::thread listener;
  int port = 0;

  void publish(const RunFigures& figures, bool healthy, bool ready) {
    const std::lock_guard<std::mutex> lock(mutex_);
    figures_ = figures;
    healthy_ = healthy;
    ready_ = ready;
  }

  // Copied under the lock, rendered outside it.
  std::string metrics() {
    RunFigures figures;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      figures = figures_;
    }
    return run_metrics_text(figures, node_ids_);
  }
  bool healthy() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return healthy_;
  }
  bool ready() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
  }

 private:
  const std::vector<std::string> node_ids_;
  std::mutex mutex_;
  RunFigures figures_ = make_run_figures(node_ids_.size());
  bool healthy_ = true;
  bool ready_ = false;
};

namespace {

void answer_probe(httplib::Response& response, bool good) {
  response.status = good ? 200 : 503;
  response.set_content(good ? "ok\n" : "not ready\n", "text/plain; charset=utf-8");
}

void route(MetricsEndpoint& endpoint) {
  httplib::Server& server = endpoint.server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  server.set_read_timeout(kRequestSeconds, 0);
  server.set_write_timeout(kRequestSeconds, 0);
  server.set_keep_alive_timeout(kRequestSeconds);
  server.set_keep_alive_max_count(kRequestsPerConnection);
  server.set_payload_max_length(kBodyLimit);
  // The library routes HEAD to the GET handlers; anything else is refused
  // before a handler runs.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/metrics", [&endpoint](const httplib::Request&, httplib::Response& response) {
    response.set_content(endpoint.metrics(), std::string(kMetricsContentType));
  });
  server.Get("/healthz", [&endpoint](const httplib::Request&, httplib::Response& response) {
    answer_probe(response, endpoint.healthy());
  });
  server.Get("/readyz", [&endpoint](const httplib::Request&, httplib::Response& response) {
    answer_probe(response, endpoint.ready());
  });
}

}  // namespace

void MetricsEndpointStop::operator()(MetricsEndpoint* endpoint) const {
  if (endpoint == nullptr) return;
  endpoint->server.stop();
  if (endpoint->listener.joinable()) endpoint->listener.join();
  delete endpoint;
}

bool metrics_endpoint_available() { return true; }

std::expected<MetricsEndpointHandle, std::string> start_metrics_endpoint(
    const ListenAddress& address, std::vector<std::string> node_ids) {
  const std::string shown =
      (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
      ":" + std::to_string(address.port);
  try {
    MetricsEndpointHandle endpoint(new MetricsEndpoint(std::move(node_ids)));
    route(*endpoint);
    httplib::Server& server = endpoint->server;
    if (address.port == 0) {
      endpoint->port = server.bind_to_any_port(address.host);
    } else if (server.bind_to_port(address.host, address.port)) {
      endpoint->port = address.port;
    }
    if (endpoint->port <= 0)
      return std::unexpected("Failed to listen for metrics on '" + shown + "'");
    endpoint->listener = std::thread([&server] { server.listen_after_bind(); });
    // A stop before the library counts itself running would be lost.
    for (int wait = 0; wait < 5000 && !server.is_running(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return endpoint;
  } catch (const std::exception& e) {  // no thread or no memory
    return std::unexpected("Failed to listen for metrics on '" + shown + "': " + e.what());
  }
}

int endpoint_port(const MetricsEndpoint& endpoint) { return endpoint.port; }

void publish(MetricsEndpoint& endpoint, const RunFigures& figures, bool healthy, bool ready) {
  endpoint.publish(figures, healthy, ready);
}

}  // namespace qv::service
