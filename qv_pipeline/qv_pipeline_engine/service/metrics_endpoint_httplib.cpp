// The one file that includes the HTTP library: it brings the socket headers
// with it, which stay out of every header the engine shares.
#include <httplib.h>

#include <mutex>
#include <thread>

#include "platform/stream_socket.h"
#include "service/metrics_endpoint.h"
#include "service/metrics_text.h"

namespace qv::service {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for Prometheus, a probe and an operator's curl at once; more clients
// wait in the library's queue, never the loop.
constexpr std::size_t kServingThreads = 4;
constexpr time_t kRequestSeconds = 2;  // to read a request, and to write an answer
constexpr std::size_t kBodyLimit = 1024;
// What one connection may send in all: a request line and headers of a few
// kilobytes, and the small body limit.
constexpr std::int64_t kRequestBytes = 16 * 1024;
constexpr auto kConnectionTime = std::chrono::seconds(2 * kRequestSeconds);

// One connection's bytes, bounded in number and in time as a whole. The
// library bounds each line and each read, but neither the number of header
// lines nor a connection's time: a client sending header lines for ever
// would hold a thread and grow its memory without end.
class BoundedStream : public httplib::Stream {
 public:
  explicit BoundedStream(::socket_t handle)
      : socket_(handle), deadline_(Clock::now() + kConnectionTime) {}

  bool is_readable() const override {
    return budget_ > 0 && platform::socket_readable(socket_, left());
  }
  bool is_writable() const override { return platform::socket_writable(socket_, left()); }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ <= 0) return -1;
    const std::size_t asked = std::min<std::size_t>(size, static_cast<std::size_t>(budget_));
    const std::int64_t got = platform::receive_some(socket_, ptr, asked, left());
    if (got > 0) budget_ -= got;
    return static_cast<ssize_t>(got);
  }

  ssize_t write(const char* ptr, size_t size) override {
    return static_cast<ssize_t>(platform::send_some(socket_, ptr, size, left()));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress address = platform::socket_address(socket_, true);
    ip = std::move(address.ip);
    port = address.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress address = platform::socket_address(socket_, false);
    ip = std::move(address.ip);
    port = address.port;
  }
  ::socket_t socket() const override { return socket_; }

 private:
  std::chrono::milliseconds left() const {
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
  }

  ::socket_t socket_;
  Clock::time_point deadline_;
  std::int64_t budget_ = kRequestBytes;
};

// The library's server with one bounded request per connection.
class BoundedServer : public httplib::Server {
 private:
  bool process_and_close_socket(::socket_t handle) override {
    bool closed = false;
    bool served = false;
    {
      BoundedStream stream(handle);
      served = process_request(stream, true, closed, [](httplib::Request&) {});
    }
    platform::close_stream_socket(handle);
    return served;
  }
};

}  // namespace

class MetricsEndpoint {
 public:
  explicit MetricsEndpoint(std::vector<std::string> node_ids) : node_ids_(std::move(node_ids)) {}

  BoundedServer server;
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
  server.set_payload_max_length(kBodyLimit);
  // The library's default adds SO_REUSEPORT, which lets a second engine
  // listen on the same port and take half of the scrapes.
  server.set_socket_options([](::socket_t socket) { platform::reuse_address_only(socket); });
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
