// The development servers' connections: the scheme probe, a fresh HTTP/1.1 or HTTP/2 connection.
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "local_domains/proxy_parts.hpp"
#include "local_domains/ssl.hpp"

namespace vornelith::local_domains {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace proxy_detail;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(3);
// An HTTP/2 development server may send this much of one answer before the proxy passes it on
// (the stream's window); the connection's window is given back as bytes arrive.
constexpr int32_t kUpstreamStreamWindow = 1 << 20;
constexpr int32_t kUpstreamConnectionWindow = 16 << 20;

bool is_dns_name(std::string_view host) { return ssl::is_ldh_name(host) && !host.starts_with("*."); }

bool is_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

asio::awaitable<UpstreamScheme> ProxyShared::resolve_scheme(const ProxyRoute& route) {
  uint8_t cached = route.scheme->load();
  if (cached == 1) co_return UpstreamScheme::Http;
  if (cached == 2) co_return UpstreamScheme::Https;
  UpstreamScheme scheme = co_await detect_scheme(route.host, route.port);
  route.scheme->store(static_cast<uint8_t>(scheme));
  logger()->debug("Detected upstream scheme for {} ({}:{}): {}", route.subdomain, route.host, route.port,
                  scheme_text(scheme));
  co_return scheme;
}

asio::awaitable<UpstreamScheme> ProxyShared::detect_scheme(const std::string& host, uint16_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  auto executor = co_await asio::this_coro::executor;
  struct Probe {
    tcp::socket* socket = nullptr;
    bool timed_out = false;
    bool done = false;
  };
  auto probe = std::make_shared<Probe>();
  tcp::socket socket(executor);
  probe->socket = &socket;
  asio::steady_timer timer(executor);
  timer.expires_after(kProbeLimit);
  timer.async_wait([probe](boost::system::error_code ec) {
    if (ec || probe->done) return;
    probe->timed_out = true;
    boost::system::error_code ignored;
    probe->socket->close(ignored);
  });
  std::string error;
  bool connected = co_await connect(socket, host, port, error);
  if (!connected) {
    probe->done = true;
    timer.cancel();
    logger()->debug("Scheme probe: TCP connect to {} failed: {}", address, probe->timed_out ? "timed out" : error);
    co_return UpstreamScheme::Http;
  }
  // Through the stream the proxy speaks over: its TLS operations are compiled once, there.
  AnyStream tls(std::move(socket), probe_tls_);
  probe->socket = &tls.socket();
  set_server_name(tls.tls()->native_handle(), host);
  boost::system::error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  probe->done = true;
  timer.cancel();
  tls.close();
  if (ec || probe->timed_out) {
    logger()->debug("Scheme probe: {} did not complete a TLS handshake ({}) -> http", address,
                    probe->timed_out ? "timed out" : ec.message());
    co_return UpstreamScheme::Http;
  }
  logger()->debug("Scheme probe: {} completed a TLS handshake -> https", address);
  co_return UpstreamScheme::Https;
}

void ProxyShared::set_server_name(SSL* ssl, const std::string& host) {
  // An address is no server name to send; a host that is neither is called "localhost".
  if (is_ip(host)) return;
  const char* name = is_dns_name(host) ? host.c_str() : "localhost";
  SSL_set_tlsext_host_name(ssl, const_cast<char*>(name));
}

asio::awaitable<bool> ProxyShared::connect(tcp::socket& socket, const std::string& host, uint16_t port,
                                          std::string& error) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error = ec.message();
    co_return false;
  }
  if (endpoints.empty()) {
    error = "could not resolve to any address";
    co_return false;
  }
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error = ec.message();
    co_return false;
  }
  socket.set_option(tcp::no_delay(true), ec);
  co_return true;
}

asio::awaitable<ProxyShared::Opened> ProxyShared::open(UpstreamScheme scheme, const std::string& host, uint16_t port,
                                                      std::string& error, bool http1_only) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  Opened opened;
  if (!co_await connect(socket, host, port, error)) co_return opened;
  auto& conn = opened.http1;
  conn = std::make_unique<UpstreamConn>();
  // Beast reads as much as the buffer's free capacity (at least 512 bytes): without room a
  // large body would arrive 512 bytes per read.
  conn->buffer.reserve(kRelayBuffer);
  if (scheme == UpstreamScheme::Http) {
    conn->stream = std::make_unique<AnyStream>(std::move(socket));
    co_return opened;
  }
  conn->stream = std::make_unique<AnyStream>(std::move(socket), http1_only ? upstream_h1_tls_ : upstream_tls_);
  set_server_name(conn->stream->tls()->native_handle(), host);
  boost::system::error_code ec;
  co_await conn->stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error = ec.message();
    co_return Opened{};
  }
  if (conn->stream->selected_h2()) {
    // The connection is every request's from now on: it runs on a strand of its own.
    auto& io = static_cast<asio::io_context&>(executor.context());
    opened.h2 = std::make_shared<H2Upstream>(std::move(*conn->stream), asio::make_strand(io), kUpstreamStreamWindow,
                                             kUpstreamConnectionWindow);
    conn.reset();
    asio::co_spawn(opened.h2->executor(), opened.h2->run(), asio::detached);
  }
  co_return opened;
}

}  // namespace vornelith::local_domains
