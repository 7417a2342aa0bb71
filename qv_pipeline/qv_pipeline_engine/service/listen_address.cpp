/*
 * Turns the text of the listen option into a host and port, and builds the URL of an endpoint that
 * is already listening.
 */
#include <charconv>

#include "document/control_bytes.h"
#include "service/metrics_endpoint.h"

namespace qv::service {

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  const auto invalid = [text] {
    return std::unexpected("Invalid value for --metrics-listen: '" +
                           document::escape_control_bytes(text) + "'");
  };
  ListenAddress address;
  std::string_view port = text;
  // The last colon separates the port: "[::1]:9000" splits into "[::1]" and "9000", while a bare
  // "::1" leaves ":" as the host and is refused below.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
      return invalid();  // an IPv6 address needs its brackets
    if (!host.empty()) address.host = std::string(host);
  }
  int number = -1;
  const auto read = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit and accepts a minus sign, so "80x" fails the end test
  // and "-5" the range test.
  if (port.empty() || read.ec != std::errc() || read.ptr != port.data() + port.size() ||
      number < 0 || number > 65535)
    return invalid();
  address.port = number;
  return address;
}

std::string endpoint_url(const ListenAddress& address, const MetricsEndpoint& endpoint) {
  // The parser stripped the brackets, so an IPv6 host such as ::1 gets them back here; without
  // them its colons would run into the port.
  const std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  return "http://" + host + ":" + std::to_string(endpoint_port(endpoint)) + "/metrics";
}

}  // namespace qv::service
