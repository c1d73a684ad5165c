#include "local_domains/proxy.hpp"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <charconv>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/tcp_listener.hpp"
#include "local_domains/local_domain.hpp"
#include "local_domains/proxy_parts.hpp"
#include "local_domains/proxy_stream.hpp"
#include "local_domains/ssl.hpp"

namespace vornelith::local_domains {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace proxy_detail;
using namespace asio::experimental::awaitable_operators;

// Looked up once: every request logs, and the registry's look-up takes a lock.
const std::shared_ptr<spdlog::logger>& proxy_detail::logger() {
  static const auto l = log::get("vornelith::proxy");
  return l;
}

namespace {

constexpr auto kPoolIdle = std::chrono::seconds(90);
constexpr auto kProbeLimit = std::chrono::seconds(3);
constexpr size_t kTunnelBuffer = 8192;
constexpr size_t kMaxCachedCertificates = 1000;
// An HTTP/2 development server may send this much of one answer before the proxy passes it on
// (the stream's window); the connection's window is given back as bytes arrive.
constexpr int32_t kUpstreamStreamWindow = 1 << 20;
constexpr int32_t kUpstreamConnectionWindow = 16 << 20;
constexpr auto kRequestHeadLimit = std::chrono::seconds(30);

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

namespace {

bool is_dns_name(std::string_view host) { return ssl::is_ldh_name(host) && !host.starts_with("*."); }

bool is_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string scheme_text(UpstreamScheme s) { return s == UpstreamScheme::Https ? "https" : "http"; }

}  // namespace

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

// ---- Upstream client ----





// What an HTTP/2 development server is sent: lower-case names, no connection-specific headers
// (TE only as "trailers"), Host as the authority.
vornelith::http::h2::Request h2_request(const http::request<http::span_body<const char>>& req) {
  vornelith::http::h2::Request out;
  out.method = std::string(req.method_string());
  out.scheme = "https";
  out.path = std::string(req.target());
  for (const auto& f : req) {
    std::string name = lower_ascii(f.name_string());
    if (name == "host") {
      out.authority = std::string(f.value());
      continue;
    }
    if (is_hop_header(name) && !(name == "te" && beast::iequals(f.value(), "trailers"))) continue;
    out.fields.push_back({std::move(name), std::string(f.value())});
  }
  out.body.assign(req.body().data(), req.body().size());
  return out;
}

}  // namespace

// State shared by the proxy object and every serving task.
class ProxyShared {
 public:
  ProxyShared()
      : upstream_tls_(asio::ssl::context::tls_client),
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
  ~ProxyShared() {
    for (auto& [key, list] : h2_pool_)
      for (auto& conn : list) conn->shutdown();
  }

  std::shared_ptr<ProxyRoutes> routes = std::make_shared<ProxyRoutes>();
  // How long an HTTP/1 client may take to send a request's head, waiting for it included.
  std::chrono::milliseconds head_limit = kRequestHeadLimit;
  std::unique_ptr<asio::ssl::context> server_tls;
  std::unique_ptr<DynamicCertResolver> resolver;

  asio::awaitable<UpstreamScheme> resolve_scheme(const ProxyRoute& route) {
    uint8_t cached = route.scheme->load();
    if (cached == 1) co_return UpstreamScheme::Http;
    if (cached == 2) co_return UpstreamScheme::Https;
    UpstreamScheme scheme = co_await detect_scheme(route.host, route.port);
    route.scheme->store(static_cast<uint8_t>(scheme));
    logger()->debug("Detected upstream scheme for {} ({}:{}): {}", route.subdomain, route.host, route.port,
                    scheme_text(scheme));
    co_return scheme;
  }

  // Connects and completes a TLS handshake, within the probe's time; a connection that cannot be
  // made, a failed handshake and a silent server all read as plain HTTP.
  asio::awaitable<UpstreamScheme> detect_scheme(const std::string& host, uint16_t port) {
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
    asio::ssl::stream<tcp::socket> tls(std::move(socket), probe_tls_);
    probe->socket = &tls.next_layer();
    set_server_name(tls.native_handle(), host);
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    probe->done = true;
    timer.cancel();
    boost::system::error_code ignored;
    tls.next_layer().close(ignored);
    if (ec || probe->timed_out) {
      logger()->debug("Scheme probe: {} did not complete a TLS handshake ({}) -> http", address,
                      probe->timed_out ? "timed out" : ec.message());
      co_return UpstreamScheme::Http;
    }
    logger()->debug("Scheme probe: {} completed a TLS handshake -> https", address);
    co_return UpstreamScheme::Https;
  }

  // Sends the request and reads the answer's head, over HTTP/2 when the TLS development server
  // selected it (`http1_only`: never). A pooled connection that fails before any answer is
  // replaced by a fresh one once; a fresh one's failure is the result.
  template <class Request>
  asio::awaitable<UpstreamReply> send(UpstreamScheme scheme, const ProxyRoute& route, Request& request,
                                      bool head_request, bool http1_only = false) {
    const std::string key = fmt::format("{}://{}:{}", scheme_text(scheme), route.host, route.port);
    // HTTP/1.1 connections are pooled per event loop as well: one is only ever used on the loop
    // it was made on. An HTTP/2 one runs on a strand of its own and serves every loop.
    const void* loop = &asio::query(co_await asio::this_coro::executor, asio::execution::context);
    const std::string h1_key = fmt::format("{} {}", key, loop);
    UpstreamReply reply;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool h2_allowed = scheme == UpstreamScheme::Https && !http1_only;
      std::shared_ptr<H2Upstream> h2 = attempt == 0 && h2_allowed ? take_h2(key) : nullptr;
      auto conn = attempt == 0 && !h2 ? take_idle(h1_key) : nullptr;
      const bool pooled = conn != nullptr || h2 != nullptr;
      if (!pooled) {
        Opened opened = co_await open(scheme, route.host, route.port, reply.error, http1_only);
        if (!opened.http1 && !opened.h2) co_return reply;
        conn = std::move(opened.http1);
        h2 = std::move(opened.h2);
        if (h2) add_h2(key, h2);
      }
      if (h2) {
        auto submitted = asio::co_spawn(h2->executor(), h2->request(h2_request(request)), asio::use_awaitable);
        vornelith::http::h2::Answered answered = co_await std::move(submitted);
        if (answered.error.empty()) {
          reply.error.clear();
          reply.answer = std::make_unique<UpstreamAnswer>(std::move(h2), std::move(answered));
          co_return reply;
        }
        reply.error = answered.error;
        if (pooled && answered.retryable) continue;
        co_return reply;
      }
      boost::system::error_code ec;
      co_await http::async_write(*conn->stream, request, asio::redirect_error(asio::use_awaitable, ec));
      std::unique_ptr<UpstreamParser> parser;
      if (!ec) co_await read_head(*conn, parser, head_request, ec);
      if (ec) {
        reply.error = ec == http::error::end_of_stream ? "connection closed before message completed" : ec.message();
        if (pooled) continue;
        co_return reply;
      }
      reply.error.clear();
      reply.answer = std::make_unique<UpstreamAnswer>(*this, h1_key, std::move(conn), std::move(parser));
      co_return reply;
    }
    co_return reply;
  }

  void give_back(const std::string& key, std::unique_ptr<UpstreamConn> conn) {
    conn->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(pool_mutex_);
    pool_[key].push_back(std::move(conn));
  }

 private:
  static void set_server_name(SSL* ssl, const std::string& host) {
    // An address is no server name to send; a host that is neither is called "localhost".
    if (is_ip(host)) return;
    const char* name = is_dns_name(host) ? host.c_str() : "localhost";
    SSL_set_tlsext_host_name(ssl, const_cast<char*>(name));
  }

  static asio::awaitable<bool> connect(tcp::socket& socket, const std::string& host, uint16_t port,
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

  // A fresh connection: HTTP/1.1, or HTTP/2 when the TLS development server selected "h2".
  struct Opened {
    std::unique_ptr<UpstreamConn> http1;
    std::shared_ptr<H2Upstream> h2;
  };

  asio::awaitable<Opened> open(UpstreamScheme scheme, const std::string& host, uint16_t port, std::string& error,
                               bool http1_only) {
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
    co_await conn->stream->tls()->async_handshake(asio::ssl::stream_base::client,
                                                  asio::redirect_error(asio::use_awaitable, ec));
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

  // The first final head (an interim 100 is read past; 101 is final for an upgrade).
  static asio::awaitable<void> read_head(UpstreamConn& conn, std::unique_ptr<UpstreamParser>& parser,
                                         bool head_request, boost::system::error_code& ec) {
    for (;;) {
      parser = std::make_unique<UpstreamParser>();
      parser->body_limit(boost::none);
      if (head_request) parser->skip(true);
      co_await http::async_read_header(*conn.stream, conn.buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      unsigned status = parser->get().result_int();
      if (status >= 200 || status == 101) co_return;
    }
  }

  std::unique_ptr<UpstreamConn> take_idle(const std::string& key) {
    std::lock_guard lock(pool_mutex_);
    auto it = pool_.find(key);
    if (it == pool_.end()) return nullptr;
    auto& list = it->second;
    const auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      if (now - conn->idle_since <= kPoolIdle) return conn;
    }
    return nullptr;
  }

  // A pooled HTTP/2 connection that takes requests (others are let go and ended).
  std::shared_ptr<H2Upstream> take_h2(const std::string& key) {
    std::vector<std::shared_ptr<H2Upstream>> ended;
    std::shared_ptr<H2Upstream> found;
    {
      std::lock_guard lock(pool_mutex_);
      auto it = h2_pool_.find(key);
      if (it == h2_pool_.end()) return nullptr;
      auto& list = it->second;
      for (auto conn = list.begin(); conn != list.end();) {
        if ((*conn)->takes_requests(kPoolIdle)) {
          if (!found) found = *conn;
          ++conn;
        } else {
          ended.push_back(std::move(*conn));
          conn = list.erase(conn);
        }
      }
    }
    for (auto& conn : ended) conn->shutdown();
    return found;
  }

  void add_h2(const std::string& key, std::shared_ptr<H2Upstream> conn) {
    std::lock_guard lock(pool_mutex_);
    h2_pool_[key].push_back(std::move(conn));
  }

  asio::ssl::context upstream_tls_;
  asio::ssl::context upstream_h1_tls_;
  asio::ssl::context probe_tls_;
  std::mutex pool_mutex_;
  std::map<std::string, std::vector<std::unique_ptr<UpstreamConn>>> pool_;
  std::map<std::string, std::vector<std::shared_ptr<H2Upstream>>> h2_pool_;
};

asio::awaitable<size_t> proxy_detail::UpstreamAnswer::read_some(char* data, size_t size, boost::system::error_code& ec) {
  if (parser_) {
    auto& up = parser_->get();
    up.body().data = data;
    up.body().size = size;
    co_await http::async_read_some(*conn_->stream, conn_->buffer, *parser_,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    co_return size - up.body().size;
  }
  auto read = asio::co_spawn(h2_->executor(), h2_->read(stream_, data, size), asio::use_awaitable);
  vornelith::http::h2::Piece piece = co_await std::move(read);
  h2_done_ = piece.end;
  if (!piece.error.empty()) ec = asio::error::connection_reset;
  co_return piece.size;
}

void proxy_detail::UpstreamAnswer::finish() {
  finished_ = true;
  if (parser_) {
    if (parser_->keep_alive() && parser_->is_done() && conn_->buffer.size() == 0)
      shared_->give_back(key_, std::move(conn_));
    return;
  }
  if (!h2_done_) h2_->cancel(stream_);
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

namespace {

// The request to the development server: the client's headers without Host (the target's own
// goes instead) and without the hop-by-hop ones unless this is an upgrade, then the forwarding
// headers; the body from the shared buffer.
http::request<http::span_body<const char>> upstream_request(const ClientRequest& client, const ProxyRoute& route,
                                                            UpstreamScheme scheme, bool upgrade,
                                                            const std::string& body) {
  http::request<http::span_body<const char>> req;
  req.method_string(client.message.method_string());
  req.target(client.path);
  req.version(11);
  for (const auto& field : client.message) {
    if (field.name() == http::field::host || field.name() == http::field::content_length) continue;
    if (field.name() == http::field::expect) continue;  // the body is already here
    if (!upgrade && is_hop_header(field.name_string())) continue;
    if (upgrade && beast::iequals(field.name_string(), "transfer-encoding")) continue;
    req.insert(field.name_string(), field.value());
  }
  req.insert("X-Forwarded-For", client.client_ip);
  req.insert("X-Forwarded-Proto", client.tls ? "https" : "http");
  req.insert("X-Forwarded-Host", client.host);
  req.insert("X-Real-IP", client.client_ip);
  const bool default_port = (scheme == UpstreamScheme::Http && route.port == 80) ||
                            (scheme == UpstreamScheme::Https && route.port == 443);
  const bool v6 = route.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + route.host + "]" : route.host;
  if (!default_port) host += ":" + std::to_string(route.port);
  req.set(http::field::host, host);
  req.body() = beast::span<const char>(body.data(), body.size());
  const bool framed = client.message.has_content_length() || client.message.chunked();
  if (framed || !body.empty()) req.content_length(body.size());
  return req;
}

asio::awaitable<bool> write_text(AnyStream& stream, unsigned status, const std::string& text, bool keep_alive,
                                 int version) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.body() = text;
  res.content_length(text.size());
  res.keep_alive(keep_alive);
  boost::system::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> copy_bytes(AnyStream& from, AnyStream& to, boost::system::error_code& failure) {
  std::vector<char> buf(kTunnelBuffer);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated && !failure) failure = ec;
      to.shutdown_send();
      co_return;
    }
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!failure) failure = ec;
      from.close();
      co_return;
    }
  }
}


}  // namespace

// The request sent with the route's scheme; a transport failure re-detects it and, when it
// changed, sends once more. Both client protocols go through here.
asio::awaitable<Exchange> proxy_detail::exchange(ProxyShared& shared, const ClientRequest& request, const ProxyRoute& route) {
  const bool head = request.message.method() == http::verb::head;
  const std::string& body = request.message.body();
  Exchange ex;
  ex.scheme = co_await shared.resolve_scheme(route);
  auto target_of = [&](UpstreamScheme s) {
    return fmt::format("{}://{}:{}{}", scheme_text(s), route.host, route.port, request.path);
  };
  auto req = upstream_request(request, route, ex.scheme, false, body);
  ex.reply = co_await shared.send(ex.scheme, route, req, head);
  if (ex.reply.answer) co_return ex;
  const std::string first_error = ex.reply.error;
  logger()->debug("Proxy transport error to {} ({}); re-detecting upstream scheme", target_of(ex.scheme), first_error);
  route.scheme->store(0);
  UpstreamScheme second = co_await shared.resolve_scheme(route);
  if (second == ex.scheme) {
    logger()->warn("Proxy error to {}: {}", target_of(ex.scheme), first_error);
    co_return ex;
  }
  ex.scheme = second;
  auto retry = upstream_request(request, route, ex.scheme, false, body);
  ex.reply = co_await shared.send(ex.scheme, route, retry, head);
  if (!ex.reply.answer) logger()->warn("Proxy error to {}: {}", target_of(ex.scheme), ex.reply.error);
  co_return ex;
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

// One accepted connection, HTTP/1.1 with keep-alive, each request through the route table.
class ProxyConnection {
 public:
  // Runs on `strand`: the head timer closes the stream on it, never beside a read.
  // `http2`: HTTP/2 from the first byte, as after a TLS handshake that chose it.
  ProxyConnection(std::shared_ptr<ProxyShared> shared, std::unique_ptr<AnyStream> stream, tcp::endpoint peer,
                  asio::any_io_executor strand, bool http2)
      : shared_(std::move(shared)),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        strand_(std::move(strand)),
        head_timer_(strand_),
        http2_(http2) {
    buffer_.reserve(kRelayBuffer);
  }

  asio::awaitable<void> run() {
    std::string error;
    if (stream_->tls()) {
      // The handshake has the head's limit too: a client stalling inside it would otherwise keep
      // its connection, and its strand, for as long as it likes.
      boost::system::error_code ec;
      auto watch = arm_head_timer();
      co_await stream_->tls()->async_handshake(asio::ssl::stream_base::server,
                                               asio::redirect_error(asio::use_awaitable, ec));
      disarm_head_timer(*watch);
      if (watch->timed_out) {
        warn(fmt::format("TLS handshake not completed within {} ms", head_limit_ms()));
        co_return;
      }
      if (ec) {
        warn(fmt::format("TLS handshake failed: {}", ec.message()));
        co_return;
      }
    }
    try {
      if (negotiated_h2()) {
        co_await serve_h2(shared_, std::move(stream_), peer_, strand_);
        co_return;
      }
      co_await serve();
    } catch (const std::exception& e) {
      warn(fmt::format("HTTP error: {}", e.what()));
    }
    stream_->close();
  }

 private:
  bool negotiated_h2() { return http2_ || stream_->selected_h2(); }

  void warn(const std::string& message) {
    logger()->warn("Connection error from {}:{}: {}", peer_.address().to_string(), peer_.port(),
                   Error::internal(message).display());
  }

  asio::awaitable<void> serve() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      if (co_await read_head(parser, ec)) co_return;
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated &&
            ec != asio::error::connection_reset)
          warn(fmt::format("HTTP error: {}", ec.message()));
        co_return;
      }
      const int version = parser.get().version();
      bool keep_alive = parser.get().keep_alive();
      if (parser.content_length() && *parser.content_length() > kBodyLimit) {
        co_await write_text(*stream_, 413, "Payload Too Large", false, version);
        co_return;
      }
      ClientRequest request;
      request.tls = stream_->tls() != nullptr;
      request.client_ip = peer_.address().to_string();
      std::vector<std::string> connection_values;
      for (const auto& f : parser.get())
        if (f.name() == http::field::connection) connection_values.emplace_back(f.value());
      const bool upgrade = connection_asks_upgrade(connection_values);
      if (!parser.is_done()) {
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        parser.body_limit(kBodyLimit);
        if (!ec) co_await http::async_read(*stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          co_await write_text(*stream_, 413, "Payload Too Large", false, version);
          co_return;
        }
        if (ec) throw std::runtime_error(ec.message());
      }
      request.message = parser.release();
      request.host = request_host(request.message);
      request.path = request_path(request.message.target());
      if (request.message.method() == http::verb::options && request.message.target() == "*") {
        if (!co_await write_text(*stream_, 400, "Bad Request", keep_alive, version)) co_return;
        continue;
      }
      std::optional<ProxyRoute> route = find_route(*shared_, request.host);
      if (!route) {
        if (!co_await write_text(*stream_, 404, "No route configured for: " + request.host, keep_alive, version))
          co_return;
        if (!keep_alive) co_return;
        continue;
      }
      const bool again = upgrade ? co_await handle_upgrade(request, *route) : co_await forward(request, *route, keep_alive);
      if (!again || !keep_alive) co_return;
    }
  }

  // The next request's head, within the head limit counted from now: a client that sends it too
  // slowly, or keeps an idle connection open that long, loses the connection. True when the
  // limit ended it.
  struct Watch {
    bool done = false;
    bool timed_out = false;
  };

  // Closes the stream once the head limit passes, unless the watched operation ended first.
  std::shared_ptr<Watch> arm_head_timer() {
    auto watch = std::make_shared<Watch>();
    head_timer_.expires_after(shared_->head_limit);
    head_timer_.async_wait([watch, stream = stream_.get()](boost::system::error_code e) {
      // Both run on the strand: while the operation is pending the stream is alive.
      if (e || watch->done) return;
      watch->timed_out = true;
      stream->close();
    });
    return watch;
  }

  void disarm_head_timer(Watch& watch) {
    watch.done = true;
    head_timer_.cancel();
  }

  long long head_limit_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(shared_->head_limit).count();
  }

  asio::awaitable<bool> read_head(http::request_parser<http::string_body>& parser, boost::system::error_code& ec) {
    auto watch = arm_head_timer();
    co_await http::async_read_header(*stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
    disarm_head_timer(*watch);
    if (!watch->timed_out) co_return false;
    const auto limit = head_limit_ms();
    // A kept-alive connection that stayed quiet is no error; half a head is.
    if (buffer_.size() > 0 || parser.got_some())
      warn(fmt::format("HTTP error: request head not received within {} ms", limit));
    else
      logger()->debug("Closed an idle connection from {}:{} after {} ms", peer_.address().to_string(), peer_.port(),
                      limit);
    co_return true;
  }

  // Sends with the route's scheme; a transport failure re-detects it and, when it changed, sends
  // once more. Whether the connection can serve another request.
  asio::awaitable<bool> forward(ClientRequest& request, const ProxyRoute& route, bool keep_alive) {
    Exchange ex = co_await exchange(*shared_, request, route);
    if (!ex.reply.answer)
      co_return co_await write_text(*stream_, 502, "Bad Gateway: " + ex.reply.error, keep_alive,
                                    request.message.version());
    co_return co_await relay(request, route, std::move(ex.reply.answer), keep_alive);
  }

  // Streams the development server's answer: its status and headers (framing ones dropped, the
  // framing chosen again for this connection) and the body as it arrives.
  asio::awaitable<bool> relay(ClientRequest& request, const ProxyRoute& route,
                              std::unique_ptr<UpstreamAnswer> reply, bool keep_alive) {
    auto& answer = *reply;
    auto& up = answer.head();
    const int version = request.message.version();
    http::response<http::buffer_body> res{up.result(), version};
    for (const auto& f : up) {
      if (is_hop_header(f.name_string()) || f.name() == http::field::content_length) continue;
      res.insert(f.name_string(), f.value());
    }
    const unsigned status = up.result_int();
    const bool no_body = request.message.method() == http::verb::head || status == 204 || status == 304 ||
                         (status >= 100 && status < 200);
    if (answer.content_length()) {
      res.content_length(*answer.content_length());
    } else if (!no_body) {
      if (version >= 11) res.chunked(true);
      else keep_alive = false;
    }
    res.keep_alive(keep_alive);
    http::response_serializer<http::buffer_body> serializer{res};
    boost::system::error_code ec;
    if (no_body) {
      res.body().data = nullptr;
      res.body().more = false;
      co_await http::async_write(*stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      answer.finish();
      co_return keep_alive;
    }
    // The head goes out with the first body bytes when they are already here (one write instead
    // of two); alone when they are not, so a stream that starts quietly is seen to start.
    if (!answer.buffered()) {
      co_await http::async_write_header(*stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    if (relay_buffer_.empty()) relay_buffer_.resize(kRelayBuffer);
    std::vector<char>& buf = relay_buffer_;
    while (!answer.done()) {
      // What has arrived goes on at once: an event stream must not wait for a full buffer.
      const size_t got = co_await answer.read_some(buf.data(), buf.size(), ec);
      if (ec) {
        // The answer is cut short: the client must see it end uncleanly, not as complete.
        logger()->debug("Upstream body read error from {}: {}", route.subdomain, ec.message());
        co_return false;
      }
      res.body().data = buf.data();
      res.body().size = got;
      res.body().more = !answer.done();
      if (res.body().size == 0 && res.body().more) continue;
      co_await http::async_write(*stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
    if (!serializer.is_done()) {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
      co_await http::async_write(*stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
    answer.finish();
    co_return keep_alive;
  }

  // An upgrade goes to the development server with its Connection and Upgrade headers; on 101 the
  // two connections become one tunnel. The connection serves no further request afterwards.
  asio::awaitable<bool> handle_upgrade(ClientRequest& request, const ProxyRoute& route) {
    UpstreamScheme scheme = co_await shared_->resolve_scheme(route);
    const std::string target = fmt::format("{}://{}:{}{}", scheme_text(scheme), route.host, route.port, request.path);
    logger()->debug("WebSocket upgrade request to {}", target);
    const std::string& body = request.message.body();
    auto req = upstream_request(request, route, scheme, true, body);
    UpstreamReply reply = co_await shared_->send(scheme, route, req, false, true);
    if (!reply.answer) {
      route.scheme->store(0);
      logger()->warn("Upgrade proxy error to {}: {}", target, reply.error);
      co_return co_await write_text(*stream_, 502, "Bad Gateway: " + reply.error, true, request.message.version());
    }
    auto& up = reply.answer->head();
    if (up.result_int() != 101) co_return co_await relay(request, route, std::move(reply.answer), false);
    http::response<http::empty_body> res{http::status::switching_protocols, request.message.version()};
    for (const auto& f : up) res.insert(f.name_string(), f.value());
    boost::system::error_code ec;
    co_await http::async_write(*stream_, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      logger()->debug("WebSocket upgrade failed: {}", ec.message());
      co_return false;
    }
    UpstreamConn& conn = *reply.answer->http1();
    AnyStream& upstream = *conn.stream;
    // Bytes that came after either side's head are the tunnel's first.
    if (conn.buffer.size() > 0) {
      co_await asio::async_write(*stream_, conn.buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      conn.buffer.consume(conn.buffer.size());
    }
    if (!ec && buffer_.size() > 0) {
      co_await asio::async_write(upstream, buffer_.data(), asio::redirect_error(asio::use_awaitable, ec));
      buffer_.consume(buffer_.size());
    }
    boost::system::error_code failure = ec;
    if (!failure) co_await (copy_bytes(*stream_, upstream, failure) && copy_bytes(upstream, *stream_, failure));
    if (failure) logger()->debug("WebSocket tunnel closed: {}", failure.message());
    upstream.close();
    co_return false;
  }

  std::shared_ptr<ProxyShared> shared_;
  std::unique_ptr<AnyStream> stream_;
  tcp::endpoint peer_;
  asio::any_io_executor strand_;
  asio::steady_timer head_timer_;
  beast::flat_buffer buffer_;
  std::vector<char> relay_buffer_;
  bool http2_ = false;
};



void spawn_connection(const std::shared_ptr<ProxyShared>& shared, std::unique_ptr<AnyStream> stream,
                      tcp::endpoint peer, asio::any_io_executor strand, bool http2) {
  auto connection = std::make_shared<ProxyConnection>(shared, std::move(stream), peer, strand, http2);
  asio::co_spawn(strand, [connection]() -> asio::awaitable<void> { co_await connection->run(); }, asio::detached);
}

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
