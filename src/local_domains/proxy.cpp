#include "local_domains/proxy.hpp"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <deque>
#include <map>
#include <shared_mutex>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/file_limit.hpp"
#include "common/tcp_listener.hpp"
#include "local_domains/local_domain.hpp"
#include "local_domains/proxy_parts.hpp"
#include "local_domains/ssl.hpp"

namespace vornelith::local_domains {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace proxy_detail;

// Looked up once: every request logs, and the registry's look-up takes a lock.
const std::shared_ptr<spdlog::logger>& proxy_detail::logger() {
  static const auto l = log::get("vornelith::proxy");
  return l;
}

namespace {

constexpr size_t kMaxCachedCertificates = 1000;

}  // namespace

std::string proxy_detail::lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

// Hop-by-hop framing headers: never passed on, except both ways of an upgrade.
bool proxy_detail::is_hop_header(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection", "keep-alive", "proxy-connection",
                                               "transfer-encoding", "te", "upgrade"};
  for (auto h : kHop)
    if (beast::iequals(name, h)) return true;
  return false;
}

std::string proxy_route_key(std::string_view host) {
  const std::string suffix = "." + std::string(kLocalDomainSuffix);
  if (host.size() >= suffix.size() && host.ends_with(suffix)) host.remove_suffix(suffix.size());
  return lower_ascii(host);
}

bool connection_asks_upgrade(const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (visible_ascii(v) && lower_ascii(v).find("upgrade") != std::string::npos) return true;
  return false;
}

// ---- Certificates issued during the handshake ----

class DynamicCertResolver {
 public:
  DynamicCertResolver(ssl::PkeyPtr key, ssl::X509Ptr ca_cert)
      : ca_key_(std::move(key)), ca_cert_(std::move(ca_cert)), ca_name_(ssl::ca_subject()) {}

  struct CertifiedKey {
    ssl::X509Ptr leaf;
    ssl::PkeyPtr key;
  };

  // The project key's certificate for a server name "<label>.<project>.vorn"; nothing for any
  // other name (the handshake is then refused).
  std::shared_ptr<const CertifiedKey> resolve(std::string_view server_name) {
    std::vector<std::string_view> labels;
    size_t start = 0;
    for (;;) {
      size_t dot = server_name.find('.', start);
      labels.push_back(server_name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (labels.size() < 3 || labels.back() != kLocalDomainSuffix) return nullptr;
    std::string project;
    for (size_t i = 1; i + 1 < labels.size(); ++i) {
      if (!project.empty()) project += '.';
      project.append(labels[i]);
    }
    // The name we sign for must itself be a host name; the first label (a session's) is not ours.
    if (!ssl::is_ldh_name(project)) return nullptr;
    {
      std::shared_lock lock(mutex_);
      if (auto it = cache_.find(project); it != cache_.end()) return it->second;
    }
    auto made = std::make_shared<CertifiedKey>();
    try {
      made->key = ssl::generate_p256_key();
    } catch (const std::exception& e) {
      logger()->error("Failed to generate key pair for {}: {}", project, e.what());
      return nullptr;
    }
    const std::string wildcard = fmt::format("*.{}.{}", project, kLocalDomainSuffix);
    try {
      made->leaf = ssl::sign_leaf(made->key.get(), {wildcard, fmt::format("{}.{}", project, kLocalDomainSuffix)},
                                  ca_name_.get(), ca_key_.get());
    } catch (const std::exception& e) {
      logger()->error("Failed to sign cert for {}: {}", project, e.what());
      return nullptr;
    }
    logger()->info("Generated TLS certificate for {}", wildcard);
    std::unique_lock lock(mutex_);
    if (!cache_.count(project)) order_.push_back(project);
    cache_[project] = made;
    while (order_.size() > kMaxCachedCertificates) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
    return made;
  }

  X509* ca_cert() const { return ca_cert_.get(); }
  size_t size() const {
    std::shared_lock lock(mutex_);
    return cache_.size();
  }

 private:
  ssl::PkeyPtr ca_key_;
  ssl::X509Ptr ca_cert_;
  ssl::X509NamePtr ca_name_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const CertifiedKey>> cache_;
  std::deque<std::string> order_;
};

namespace {

// The server name of a client hello, read from its extension (the TLS stack has not parsed it
// yet when the callback runs).
std::optional<std::string> hello_server_name(SSL* ssl) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) || len < 5) return std::nullopt;
  size_t list = (static_cast<size_t>(ext[0]) << 8) | ext[1];
  if (list + 2 != len || ext[2] != TLSEXT_NAMETYPE_host_name) return std::nullopt;
  size_t name_len = (static_cast<size_t>(ext[3]) << 8) | ext[4];
  if (name_len + 5 > len || name_len == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(ext + 5), name_len);
}

int on_client_hello(SSL* ssl, int* alert, void* arg) {
  auto* resolver = static_cast<DynamicCertResolver*>(arg);
  auto name = hello_server_name(ssl);
  std::shared_ptr<const DynamicCertResolver::CertifiedKey> cert = name ? resolver->resolve(*name) : nullptr;
  if (!cert || SSL_use_certificate(ssl, cert->leaf.get()) != 1 || SSL_use_PrivateKey(ssl, cert->key.get()) != 1 ||
      SSL_add1_chain_cert(ssl, resolver->ca_cert()) != 1) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

ProxyShared::ProxyShared()
    : gate(std::make_shared<net::ConnectionGate>([] {
        const size_t total = file_limit::listener_connection_cap();
        return net::ConnectionCaps{.per_peer = total, .per_client = total, .total = total};
      }())),
      upstream_tls_(asio::ssl::context::tls_client),
      upstream_h1_tls_(asio::ssl::context::tls_client),
      probe_tls_(asio::ssl::context::tls_client) {
  for (auto* ctx : {&upstream_tls_, &upstream_h1_tls_, &probe_tls_}) {
    ctx->set_verify_mode(asio::ssl::verify_none);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  }
  const auto* alpn = proxy_detail::kAlpnH2Http1;
  SSL_CTX_set_alpn_protos(upstream_tls_.native_handle(), alpn, sizeof proxy_detail::kAlpnH2Http1);
  // An upgrade cannot switch protocols over HTTP/2: "http/1.1" alone.
  SSL_CTX_set_alpn_protos(upstream_h1_tls_.native_handle(), alpn + 3, sizeof proxy_detail::kAlpnH2Http1 - 3);
}

ProxyShared::~ProxyShared() {
  for (auto& [key, list] : h2_pool_)
    for (auto& conn : list) conn->shutdown();
}

std::string proxy_detail::request_host(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::host);
  if (it != req.end() && visible_ascii(it->value())) {
    std::string_view v = it->value();
    return std::string(v.substr(0, v.find(':')));
  }
  // An absolute-form target carries the authority.
  std::string_view target = req.target();
  if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
    std::string_view rest = target.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('/'));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest.substr(0, rest.find(':')));
  }
  return {};
}

std::string proxy_detail::request_path(std::string_view target) {
  if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
    std::string_view rest = target.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return "/";
    std::string path(rest.substr(slash));
    if (path.front() == '?') path.insert(path.begin(), '/');
    return path;
  }
  if (target.empty() || target.front() != '/') return "/";
  return std::string(target);
}

std::optional<ProxyRoute> proxy_detail::find_route(ProxyShared& shared, const std::string& host) {
  const std::string key = proxy_route_key(host);
  std::optional<ProxyRoute> route;
  {
    auto routes = shared.routes;
    std::shared_lock lock(routes->mutex);
    if (auto it = routes->routes.find(key); it != routes->routes.end()) route = it->second;
  }
  logger()->debug("Proxy request: host={}, subdomain={}, route_found={}", host, key, route.has_value());
  return route;
}

namespace {

// Each accepted connection served in a task of its own: TLS first when the proxy has it. Given a
// runtime, the connection moves to one of its single-threaded loops, where it and its upstream
// connections run without a strand.
void serve_accepted(const std::shared_ptr<ProxyShared>& shared, runtime::Runtime* loops, tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  tcp::endpoint peer = socket.remote_endpoint(ec);
  asio::any_io_executor strand;
  if (loops) {
    asio::io_context& loop = loops->loop();
    tcp::socket moved(loop);
    const auto protocol = socket.local_endpoint(ec).protocol();
    moved.assign(protocol, socket.release(ec), ec);
    if (ec) return;
    socket = std::move(moved);
    strand = loop.get_executor();
  } else {
    strand = asio::make_strand(socket.get_executor());
  }
  auto stream = shared->server_tls ? std::make_unique<AnyStream>(std::move(socket), *shared->server_tls)
                                   : std::make_unique<AnyStream>(std::move(socket));
  spawn_connection(shared, std::move(stream), peer, strand, false);
}

}  // namespace

void ReverseProxy::serve_stream(tcp::socket socket, bool http2) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) peer = tcp::endpoint(asio::ip::address_v4::loopback(), 0);  // a socket pair has no address
  asio::any_io_executor strand = asio::make_strand(socket.get_executor());
  spawn_connection(shared_, std::make_unique<AnyStream>(std::move(socket)), peer, strand, http2);
}

ReverseProxy::ReverseProxy(ProxyPorts ports) : ports_(ports), shared_(std::make_shared<ProxyShared>()) {}

ReverseProxy::~ReverseProxy() { stop(); }

std::shared_ptr<ReverseProxy> ReverseProxy::with_dynamic_tls(const std::string& ca_cert_pem,
                                                             const std::string& ca_key_pem, ProxyPorts ports) {
  ssl::PkeyPtr key;
  try {
    key = ssl::parse_key_pem(ca_key_pem);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to parse CA key: {}", e.what()));
  }
  std::vector<ssl::X509Ptr> certs;
  try {
    certs = ssl::parse_cert_pems(ca_cert_pem);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to parse CA PEM: {}", e.what()));
  }
  if (certs.empty()) throw Error::internal("No cert found in CA PEM");
  auto proxy = std::make_shared<ReverseProxy>(ports);
  auto& shared = *proxy->shared_;
  shared.resolver = std::make_unique<DynamicCertResolver>(std::move(key), std::move(certs.front()));
  shared.server_tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = shared.server_tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_client_hello_cb(ctx, &on_client_hello, shared.resolver.get());
  SSL_CTX_set_alpn_select_cb(ctx, &proxy_detail::select_h2_first, nullptr);
  return proxy;
}

void ReverseProxy::start(const std::shared_ptr<runtime::Runtime>& runtime) {
  listen(runtime->io(), runtime.get());
  runtime_ = runtime;
}

void ReverseProxy::start(asio::io_context& io) { listen(io, nullptr); }

// `loops` is alive whenever a connection is accepted: the listener is closed, and accepts no more,
// before this proxy lets go of its runtime.
void ReverseProxy::listen(asio::io_context& io, runtime::Runtime* loops) {
  auto listener_for = [&] {
    return std::make_shared<net::TcpListener>(io, logger(), "Reverse proxy", "Reverse proxy shutting down",
                                              [shared = shared_, loops](tcp::socket socket) {
                                                serve_accepted(shared, loops, std::move(socket));
                                              });
  };
  // The earlier listener is closed first, so a restart takes its own port back.
  stop();
  auto listener = listener_for();
  boost::system::error_code ec = listener->bind({asio::ip::address_v4::loopback(), ports_.primary});
  if (!ec) {
    logger()->info("Successfully bound to port {}", ports_.primary);
  } else {
    logger()->warn("Could not bind to port {}: {}. Falling back to {}.", ports_.primary, ec.message(), ports_.fallback);
    listener = listener_for();
    ec = listener->bind({asio::ip::address_v4::loopback(), ports_.fallback});
    if (ec) throw Error::internal(fmt::format("Failed to bind proxy to port {}: {}", ports_.fallback, ec.message()));
  }
  logger()->info("Reverse proxy listening on 127.0.0.1:{}", listener->port());
  listener->accept();
  listener_ = std::move(listener);
}

void ReverseProxy::stop() {
  if (auto listener = std::exchange(listener_, nullptr)) listener->close();
}

bool ReverseProxy::running() const { return listener_ != nullptr; }
uint16_t ReverseProxy::port() const { return listener_ ? listener_->port() : 0; }
bool ReverseProxy::tls() const { return shared_->server_tls != nullptr; }

void ReverseProxy::set_request_head_limit(std::chrono::milliseconds limit) { shared_->head_limit = limit; }

void ReverseProxy::set_connection_caps(net::ConnectionCaps caps) {
  shared_->gate = std::make_shared<net::ConnectionGate>(caps);
}

void ReverseProxy::adopt_routes(const ReverseProxy& other) { shared_->routes = other.shared_->routes; }

void ReverseProxy::add_route(std::string_view subdomain, std::string host, uint16_t port) {
  ProxyRoute route;
  route.subdomain = lower_ascii(subdomain);
  route.host = host;
  route.port = port;
  {
    std::unique_lock lock(shared_->routes->mutex);
    shared_->routes->routes[route.subdomain] = route;
  }
  logger()->debug("Added proxy route: {} -> {}:{}", subdomain, host, port);
}

void ReverseProxy::remove_route(std::string_view subdomain) {
  {
    std::unique_lock lock(shared_->routes->mutex);
    shared_->routes->routes.erase(lower_ascii(subdomain));
  }
  logger()->debug("Removed proxy route: {}", subdomain);
}

std::optional<ProxyRoute> ReverseProxy::route(std::string_view subdomain) const {
  std::shared_lock lock(shared_->routes->mutex);
  auto it = shared_->routes->routes.find(lower_ascii(subdomain));
  if (it == shared_->routes->routes.end()) return std::nullopt;
  return it->second;
}

std::vector<ProxyRoute> ReverseProxy::routes() const {
  std::shared_lock lock(shared_->routes->mutex);
  std::vector<ProxyRoute> out;
  for (const auto& [key, route] : shared_->routes->routes) out.push_back(route);
  return out;
}

size_t ReverseProxy::cached_certificates() const { return shared_->resolver ? shared_->resolver->size() : 0; }

}  // namespace vornelith::local_domains
