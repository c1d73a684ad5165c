// The development servers' side of the proxy: the scheme probe, the HTTP/1.1 and HTTP/2
// connections and their pools, and the request each client protocol sends through them.
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "local_domains/proxy_parts.hpp"
#include "local_domains/ssl.hpp"

namespace vornelith::local_domains {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace proxy_detail;

namespace {

constexpr auto kPoolIdle = std::chrono::seconds(90);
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

std::string proxy_detail::scheme_text(UpstreamScheme s) { return s == UpstreamScheme::Https ? "https" : "http"; }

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

asio::awaitable<UpstreamReply> ProxyShared::send(UpstreamScheme scheme, const ProxyRoute& route,
                                              UpstreamRequest& request, bool head_request, bool http1_only) {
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

void ProxyShared::give_back(const std::string& key, std::unique_ptr<UpstreamConn> conn) {
  conn->idle_since = std::chrono::steady_clock::now();
  std::lock_guard lock(pool_mutex_);
  pool_[key].push_back(std::move(conn));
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

asio::awaitable<void> ProxyShared::read_head(UpstreamConn& conn, std::unique_ptr<UpstreamParser>& parser,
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

std::unique_ptr<UpstreamConn> ProxyShared::take_idle(const std::string& key) {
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

std::shared_ptr<H2Upstream> ProxyShared::take_h2(const std::string& key) {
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

void ProxyShared::add_h2(const std::string& key, std::shared_ptr<H2Upstream> conn) {
  std::lock_guard lock(pool_mutex_);
  h2_pool_[key].push_back(std::move(conn));
}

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

asio::awaitable<UpstreamReply> proxy_detail::send_upgrade(ProxyShared& shared, const ClientRequest& request,
                                                          const ProxyRoute& route, UpstreamScheme scheme) {
  auto req = upstream_request(request, route, scheme, true, request.message.body());
  co_return co_await shared.send(scheme, route, req, false, true);
}

}  // namespace vornelith::local_domains
