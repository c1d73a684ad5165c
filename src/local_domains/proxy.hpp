#pragma once
// The TLS reverse proxy of the development domains: it terminates TLS on 127.0.0.1 (port 443,
// else 8443) with a wildcard certificate per project issued during the handshake by the local CA,
// finds the request's route by its host name (fix-login.shop.vorn -> "fix-login.shop") and
// forwards it to the session's development server over plain HTTP or HTTPS, whichever that server
// speaks (probed once, cached on the route), over HTTP/2 when a TLS one selects "h2". Response
// bodies stream; upgrades are tunnelled (always over HTTP/1.1).
// A proxy made without a CA serves plain HTTP (tests and the idle start-up proxy).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/connection_gate.hpp"
#include "local_domains/ports.hpp"

namespace vornelith::runtime {
class Runtime;
}
namespace vornelith::net {
class TcpListener;
}

namespace vornelith::local_domains {

// 0 not yet detected, 1 plain HTTP, 2 HTTPS; shared by a route and every copy of it.
enum class UpstreamScheme : uint8_t { Http = 1, Https = 2 };

struct ProxyRoute {
  std::string subdomain;
  std::string host;  // the development server's host, as given
  uint16_t port = 0;
  std::shared_ptr<std::atomic<uint8_t>> scheme = std::make_shared<std::atomic<uint8_t>>(0);
  // Equal routes lead to the same place; the scheme cells are not compared.
  bool operator==(const ProxyRoute& o) const { return subdomain == o.subdomain && host == o.host && port == o.port; }
};

struct ProxyRoutes {
  mutable std::shared_mutex mutex;
  std::map<std::string, ProxyRoute> routes;
};

class ProxyShared;
class DynamicCertResolver;

class ReverseProxy {
 public:
  explicit ReverseProxy(ProxyPorts ports = {});
  // Throws internal "Failed to parse CA key: {}", "Failed to parse CA PEM: {}", "No cert found in
  // CA PEM".
  static std::shared_ptr<ReverseProxy> with_dynamic_tls(const std::string& ca_cert_pem, const std::string& ca_key_pem,
                                                        ProxyPorts ports = {});
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Binds the primary port, else the fallback, and serves on `io`. Throws internal "Failed to bind
  // proxy to port {}: {}" when neither binds; the proxy is then as it was. Restarting a running
  // proxy closes its old listener first.
  void start(boost::asio::io_context& io);
  // The same on the runtime's io_context, which the server then keeps alive: its sockets are
  // closed on that context whenever the server's last holder lets go. Connections are served on
  // the runtime's single-threaded loops.
  void start(const std::shared_ptr<runtime::Runtime>& runtime);
  // Closes the listener and returns once it is closed; open connections go on.
  void stop();
  bool running() const;
  uint16_t port() const;  // the bound port; 0 when not running
  bool tls() const;

  // How long an HTTP/1 client may take to send a request's head (30 s; tests shorten it). Set
  // before `start`.
  void set_request_head_limit(std::chrono::milliseconds limit);
  // What clients may hold (a share of the open-file limit in all; tests lower it). Set before
  // `start`.
  void set_connection_caps(net::ConnectionCaps caps);

  // Serve `other`'s table from now on: a replacing proxy keeps the running sessions' routes.
  void adopt_routes(const ReverseProxy& other);

  void add_route(std::string_view subdomain, std::string host, uint16_t port);
  // A missing entry is no error.
  void remove_route(std::string_view subdomain);
  std::optional<ProxyRoute> route(std::string_view subdomain) const;
  std::vector<ProxyRoute> routes() const;

  // Serves one connected stream as an accepted connection is served, without TLS, on the socket's
  // own executor; `http2`: HTTP/2 from the first byte, as after a handshake that chose it. The
  // fuzz target drives the connection code so, over a socket pair.
  void serve_stream(boost::asio::ip::tcp::socket socket, bool http2);

  // The certificate resolver's cache size (tests).
  size_t cached_certificates() const;

 private:
  void listen(boost::asio::io_context& io, runtime::Runtime* loops);

  ProxyPorts ports_;
  std::shared_ptr<ProxyShared> shared_;
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<runtime::Runtime> runtime_;
};

// Host -> route key: ".vorn" dropped when the host ends in it (lower case only), then lower-cased.
std::string proxy_route_key(std::string_view host);
// The Connection header values name "upgrade".
bool connection_asks_upgrade(const std::vector<std::string>& connection_values);

}  // namespace vornelith::local_domains
