// The development servers' side of the proxy: the requests each client protocol sends, over
// pooled HTTP/1.1 and HTTP/2 connections (made in proxy_connect.cpp).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "local_domains/proxy_parts.hpp"

namespace vornelith::local_domains {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace proxy_detail;

namespace {

// The longest a pooled connection may have been idle and still be reused. take_idle compares
// against it directly, and take_h2 hands it to takes_requests.
constexpr auto kPoolIdle = std::chrono::seconds(90);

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
  // The body is copied out of the span, because the request runs on the HTTP/2 connection's own
  // executor and should not lean on the client's message.
  out.body.assign(req.body().data(), req.body().size());
  return out;
}

}  // namespace

std::string proxy_detail::scheme_text(UpstreamScheme s) { return s == UpstreamScheme::Https ? "https" : "http"; }

// Makes at most two attempts. Only the first may use a pooled connection, which the server may
// have closed while it lay idle; the second opens a new one, and a failure on a new connection is
// final. On failure `answer` stays null and `error` holds the text.
asio::awaitable<UpstreamReply> ProxyShared::send(UpstreamScheme scheme, const ProxyRoute& route,
                                              UpstreamRequest& request, bool head_request, bool http1_only) {
  const std::string key = fmt::format("{}://{}:{}", scheme_text(scheme), route.host, route.port);
  // HTTP/1.1 connections are pooled per event loop as well: one is only ever used on the loop
  // it was made on. An HTTP/2 one runs on a strand of its own and serves every loop.
  const void* loop = &asio::query(co_await asio::this_coro::executor, asio::execution::context);
  const std::string h1_key = fmt::format("{} {}", key, loop);
  UpstreamReply reply;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // An upgrade sets http1_only, since the 101 answer it waits for does not exist in HTTP/2.
    const bool h2_allowed = scheme == UpstreamScheme::Https && !http1_only;
    std::shared_ptr<H2Upstream> h2 = attempt == 0 && h2_allowed ? take_h2(key) : nullptr;
    // An idle HTTP/1.1 connection is looked for only when no HTTP/2 connection can take the
    // request.
    auto conn = attempt == 0 && !h2 ? take_idle(h1_key) : nullptr;
    const bool pooled = conn != nullptr || h2 != nullptr;
    if (!pooled) {
      Opened opened = co_await open(scheme, route.host, route.port, reply.error, http1_only);
      if (!opened.http1 && !opened.h2) co_return reply;
      conn = std::move(opened.http1);
      h2 = std::move(opened.h2);
      // The connection is pooled before its first request is sent, so requests arriving meanwhile
      // can share it instead of opening their own.
      if (h2) add_h2(key, h2);
    }
    if (h2) {
      // The request is run on the connection's strand, which keeps its state to one thread of
      // control; this coroutine then resumes on its own executor.
      auto submitted = asio::co_spawn(h2->executor(), h2->request(h2_request(request)), asio::use_awaitable);
      vornelith::http::h2::Answered answered = co_await std::move(submitted);
      if (answered.error.empty()) {
        reply.error.clear();
        reply.answer = std::make_unique<UpstreamAnswer>(std::move(h2), std::move(answered));
        co_return reply;
      }
      reply.error = answered.error;
      // Another attempt needs both a pooled connection and the session's word that the request can
      // be repeated. An error on a connection opened just now goes back to the caller.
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
    // The answer takes over the connection and the parser. It also gets h1_key, so that finish()
    // returns the connection to the list of the loop it belongs to.
    reply.answer = std::make_unique<UpstreamAnswer>(*this, h1_key, std::move(conn), std::move(parser));
    co_return reply;
  }
  co_return reply;
}

void ProxyShared::give_back(const std::string& key, std::unique_ptr<UpstreamConn> conn) {
  // The idle time starts at the return, not at the last request. Appending puts the most recently
  // used connection at the back, where take_idle looks first.
  conn->idle_since = std::chrono::steady_clock::now();
  std::lock_guard lock(pool_mutex_);
  pool_[key].push_back(std::move(conn));
}

// Reads heads until a final one. An interim answer such as 103 is dropped: with 103 followed by
// 200 the first pass loops and the second returns. 101 ends the loop too, because for an upgrade
// it is the final answer.
asio::awaitable<void> ProxyShared::read_head(UpstreamConn& conn, std::unique_ptr<UpstreamParser>& parser,
                                            bool head_request, boost::system::error_code& ec) {
  for (;;) {
    // A Beast parser handles a single message, so each head needs a new one. conn.buffer is kept
    // across passes because it may already hold the start of the next head.
    parser = std::make_unique<UpstreamParser>();
    // Without this, Beast's default body limit would break off a large answer with an error.
    parser->body_limit(boost::none);
    // A HEAD answer may announce a Content-Length with no body behind it; without skip the parser
    // would wait for those bytes.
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
  // Works from the newest backwards and discards what is too old. With connections idle for 100
  // and 20 seconds, the 20-second one is returned and the other stays until a later call reaches
  // it. The caller becomes the sole owner of what it gets.
  while (!list.empty()) {
    auto conn = std::move(list.back());
    list.pop_back();
    if (now - conn->idle_since <= kPoolIdle) return conn;
  }
  return nullptr;
}

// A found connection stays in the list, unlike in take_idle, because many requests can share it.
std::shared_ptr<H2Upstream> ProxyShared::take_h2(const std::string& key) {
  std::vector<std::shared_ptr<H2Upstream>> ended;
  std::shared_ptr<H2Upstream> found;
  {
    std::lock_guard lock(pool_mutex_);
    auto it = h2_pool_.find(key);
    if (it == h2_pool_.end()) return nullptr;
    auto& list = it->second;
    // The walk goes on after a match, so ended connections further along are removed as well.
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
  // Shut down only after the lock is released, so that other requests need not wait for the pool
  // meanwhile.
  for (auto& conn : ended) conn->shutdown();
  return found;
}

void ProxyShared::add_h2(const std::string& key, std::shared_ptr<H2Upstream> conn) {
  std::lock_guard lock(pool_mutex_);
  h2_pool_[key].push_back(std::move(conn));
}

// Returns the number of bytes stored in `data`. Zero does not mean the end, as a read may take in
// only framing; the caller has to ask done().
asio::awaitable<size_t> proxy_detail::UpstreamAnswer::read_some(char* data, size_t size, boost::system::error_code& ec) {
  if (parser_) {
    auto& up = parser_->get();
    up.body().data = data;
    up.body().size = size;
    co_await http::async_read_some(*conn_->stream, conn_->buffer, *parser_,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers body().size to the space still free: of 8192 bytes offered with 8000 left
    // over, 192 were read.
    co_return size - up.body().size;
  }
  auto read = asio::co_spawn(h2_->executor(), h2_->read(stream_, data, size), asio::use_awaitable);
  vornelith::http::h2::Piece piece = co_await std::move(read);
  h2_done_ = piece.end;
  // The session's error text becomes one general code, enough for relay_answer to see that the
  // body was cut short.
  if (!piece.error.empty()) ec = asio::error::connection_reset;
  co_return piece.size;
}

void proxy_detail::UpstreamAnswer::finish() {
  finished_ = true;
  if (parser_) {
    // Reuse needs a server that keeps the connection open, a body read to its end and no bytes
    // left over, since leftovers would be taken for the head of the next answer. Otherwise the
    // connection is not pooled.
    if (parser_->keep_alive() && parser_->is_done() && conn_->buffer.size() == 0)
      shared_->give_back(key_, std::move(conn_));
    return;
  }
  // Cancels only this stream when its end was not seen; the other requests on the shared
  // connection go on.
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
    // The length is set again below from the buffered body. A client body that came in chunks and
    // adds up to 5 bytes goes out with Content-Length 5.
    if (field.name() == http::field::host || field.name() == http::field::content_length) continue;
    if (field.name() == http::field::expect) continue;  // the body is already here
    if (!upgrade && is_hop_header(field.name_string())) continue;
    // The upgrade keeps its hop-by-hop headers except this one: the body is already decoded, so
    // announcing chunks would misstate how it is sent.
    if (upgrade && beast::iequals(field.name_string(), "transfer-encoding")) continue;
    req.insert(field.name_string(), field.value());
  }
  req.insert("X-Forwarded-For", client.client_ip);
  req.insert("X-Forwarded-Proto", client.tls ? "https" : "http");
  req.insert("X-Forwarded-Host", client.host);
  req.insert("X-Real-IP", client.client_ip);
  // A port is named only when it is not the scheme's default. Host "::1" on port 5173 gives
  // "[::1]:5173", where the brackets keep the address's colons apart from the port's, while
  // "localhost" on port 80 over http stays "localhost".
  const bool default_port = (scheme == UpstreamScheme::Http && route.port == 80) ||
                            (scheme == UpstreamScheme::Https && route.port == 443);
  const bool v6 = route.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + route.host + "]" : route.host;
  if (!default_port) host += ":" + std::to_string(route.port);
  req.set(http::field::host, host);
  // The span does not own the bytes, so `body` must outlive every send of this request.
  req.body() = beast::span<const char>(body.data(), body.size());
  // An empty body is given a length only if the client framed one: a POST with Content-Length 0
  // keeps it, a plain GET gets none.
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
  // Any answer counts as success here, a 500 included. Only a request that got no answer at all
  // leads to another look at the scheme.
  if (ex.reply.answer) co_return ex;
  const std::string first_error = ex.reply.error;
  logger()->debug("Proxy transport error to {} ({}); re-detecting upstream scheme", target_of(ex.scheme), first_error);
  route.scheme->store(0);
  UpstreamScheme second = co_await shared.resolve_scheme(route);
  // With the scheme unchanged another send would only repeat the first, and send() has already
  // dealt with stale pooled connections. The reply with the first error is returned.
  if (second == ex.scheme) {
    logger()->warn("Proxy error to {}: {}", target_of(ex.scheme), first_error);
    co_return ex;
  }
  ex.scheme = second;
  // The request is built anew because its Host header depends on the scheme: port 443 is left out
  // for https and written for http.
  auto retry = upstream_request(request, route, ex.scheme, false, body);
  ex.reply = co_await shared.send(ex.scheme, route, retry, head);
  if (!ex.reply.answer) logger()->warn("Proxy error to {}: {}", target_of(ex.scheme), ex.reply.error);
  co_return ex;
}

asio::awaitable<UpstreamReply> proxy_detail::send_upgrade(ProxyShared& shared, const ClientRequest& request,
                                                          const ProxyRoute& route, UpstreamScheme scheme) {
  auto req = upstream_request(request, route, scheme, true, request.message.body());
  // The answer is not for a HEAD request, so the parser expects a body; the last argument keeps
  // the connection to HTTP/1.1.
  co_return co_await shared.send(scheme, route, req, false, true);
}

}  // namespace vornelith::local_domains
