// The development server's answer streamed back to an HTTP/1.1 browser, and upgrades tunnelled.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "local_domains/proxy_parts.hpp"

namespace vornelith::local_domains {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace proxy_detail;
using namespace asio::experimental::awaitable_operators;

namespace {

// Each direction of a tunnel allocates its own buffer of this size, so a tunnel open both ways
// holds 16384 bytes.
constexpr size_t kTunnelBuffer = 8192;

// Copies one direction until its source ends or a side fails. The two directions share `failure`
// and the first error recorded in it stays, so a later error that merely follows from it does not
// hide the cause.
asio::awaitable<void> copy_bytes(AnyStream& from, AnyStream& to, boost::system::error_code& failure) {
  std::vector<char> buf(kTunnelBuffer);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An end of stream is the normal way for a direction to finish, and a TLS peer that drops
      // the connection without its closing message counts as the same. Only the sending side of
      // `to` is shut, so the opposite direction can still deliver what is under way.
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

// The result tells the caller whether the client connection may carry another request. Only paths
// that reach answer.finish() can return true; after a failed read or write the client may hold
// half a message, so the result is false.
asio::awaitable<bool> proxy_detail::relay_answer(AnyStream& client, const ClientRequest& request,
                                               const ProxyRoute& route, std::unique_ptr<UpstreamAnswer> reply,
                                               bool keep_alive, std::vector<char>& buf) {
  auto& answer = *reply;
  auto& up = answer.head();
  const int version = request.message.version();
  http::response<http::buffer_body> res{up.result(), version};
  for (const auto& f : up) {
    if (is_hop_header(f.name_string()) || f.name() == http::field::content_length) continue;
    // insert, unlike set, keeps repeated fields, so an answer with two Set-Cookie headers reaches
    // the client with both.
    res.insert(f.name_string(), f.value());
  }
  const unsigned status = up.result_int();
  const bool no_body = request.message.method() == http::verb::head || status == 204 || status == 304 ||
                       (status >= 100 && status < 200);
  // A known length is passed on even when no body follows: a HEAD answer with Content-Length 500
  // keeps that header and sends no body. Without a length an HTTP/1.1 client gets chunks, while an
  // HTTP/1.0 client can only recognise the end by the connection closing, hence keep_alive is
  // cleared before it is written into the head.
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
    co_await http::async_write(client, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    answer.finish();
    co_return keep_alive;
  }
  // The head goes out with the first body bytes when they are already here (one write instead
  // of two); alone when they are not, so a stream that starts quietly is seen to start.
  if (!answer.buffered()) {
    co_await http::async_write_header(client, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  // The caller owns the buffer, so it is sized on first use and serves later answers as it is.
  if (buf.empty()) buf.resize(kRelayBuffer);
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
    // Asked after the read, so when the last piece is already known to be last, the end of the
    // body goes out in the same write.
    res.body().more = !answer.done();
    if (res.body().size == 0 && res.body().more) continue;
    co_await http::async_write(client, serializer, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer is how a buffer_body serializer says that it has used up this piece and wants
    // another. It is not a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  // An answer that is done before the first read never enters the loop. With Content-Length 0 and
  // nothing written yet, this write sends the head; with a chunked answer it also sends the
  // closing chunk.
  if (!serializer.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    co_await http::async_write(client, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  answer.finish();
  co_return keep_alive;
}

asio::awaitable<bool> proxy_detail::tunnel_upgrade(ProxyShared& shared, AnyStream& client,
                                                 beast::flat_buffer& client_buffer, const ClientRequest& request,
                                                 const ProxyRoute& route, std::vector<char>& relay_buffer) {
  UpstreamScheme scheme = co_await shared.resolve_scheme(route);
  const std::string target = fmt::format("{}://{}:{}{}", scheme_text(scheme), route.host, route.port, request.path);
  logger()->debug("WebSocket upgrade request to {}", target);
  UpstreamReply reply = co_await send_upgrade(shared, request, route, scheme);
  if (!reply.answer) {
    // Zero drops the remembered scheme, as exchange does before it resolves again. The upgrade
    // itself is not sent a second time here; the client gets the 502.
    route.scheme->store(0);
    logger()->warn("Upgrade proxy error to {}: {}", target, reply.error);
    co_return co_await write_text(client, 502, "Bad Gateway: " + reply.error, true, request.message.version());
  }
  auto& up = reply.answer->head();
  if (up.result_int() != 101) co_return co_await relay_answer(client, request, route, std::move(reply.answer), false, relay_buffer);
  http::response<http::empty_body> res{http::status::switching_protocols, request.message.version()};
  // Hop-by-hop headers are kept here, unlike in relay_answer, because Connection and Upgrade are
  // part of the handshake the browser checks.
  for (const auto& f : up) res.insert(f.name_string(), f.value());
  boost::system::error_code ec;
  co_await http::async_write(client, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    logger()->debug("WebSocket upgrade failed: {}", ec.message());
    co_return false;
  }
  // send_upgrade asks for HTTP/1.1 only, which is why the answer has such a connection. `conn` and
  // `upstream` point into `reply`, so `reply` must live until the tunnel ends.
  UpstreamConn& conn = *reply.answer->http1();
  AnyStream& upstream = *conn.stream;
  // Bytes that came after either side's head are the tunnel's first.
  if (conn.buffer.size() > 0) {
    co_await asio::async_write(client, conn.buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    conn.buffer.consume(conn.buffer.size());
  }
  if (!ec && client_buffer.size() > 0) {
    co_await asio::async_write(upstream, client_buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    client_buffer.consume(client_buffer.size());
  }
  boost::system::error_code failure = ec;
  // Both directions run at once and the wait lasts until both are over. copy_bytes reports errors
  // through `failure` instead of throwing; a thrown exception would make && cancel the other
  // direction.
  if (!failure) co_await (copy_bytes(client, upstream, failure) && copy_bytes(upstream, client, failure));
  if (failure) logger()->debug("WebSocket tunnel closed: {}", failure.message());
  // finish(), which could put the connection back in the pool, is not called on this path: after a
  // tunnel the bytes on it are no longer HTTP messages.
  upstream.close();
  co_return false;
}


}  // namespace vornelith::local_domains
