/*
 * Answers the test server's longer-lived traffic: an HTTP/2 session, a byte echo after an upgrade,
 * and a chunked event stream. Over HTTP/2, serve_h2 runs the session and on_request answers small
 * requests in place, while waiting or large answers get a spawned task so that reading goes on.
 * The HTTP/1.1 functions are coroutines that borrow the caller's stream. Both event streams poll
 * the same released flag, which the caller owns and must keep alive until they end.
 */
#include "dev_server_streams.hpp"

#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/h2_server.hpp"

// The HTTP/2 sessions over the proxy's stream, compiled once in the proxy (proxy_h2.cpp).
extern template class vornelith::http::h2::Session<vornelith::http::ByteStream>;
extern template class vornelith::http::h2::ServerConnection<vornelith::http::ByteStream>;

namespace vornelith::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local_domains::proxy_detail::AnyStream;

namespace {

// The HTTP/2 side of a development server that selects "h2".
class DevH2 : public vornelith::http::h2::ServerConnection<AnyStream> {
  using Base = vornelith::http::h2::ServerConnection<AnyStream>;

 public:
  DevH2(AnyStream stream, asio::any_io_executor executor, const std::atomic<bool>& released)
      : Base(std::move(stream), std::move(executor)), released_(released) {}

 private:
  // Routing ignores the query: "/stream?x=1" is matched as "/stream", while /echo and the default
  // answer print the whole path.
  void on_request(const StreamPtr& stream) override {
    const std::string target = stream->path.substr(0, stream->path.find('?'));
    if (target == "/reset") {
      reset(stream);
      return;
    }
    if (target == "/stream") {
      auto me = std::static_pointer_cast<DevH2>(shared_from_this());
      spawn(stream, [me, stream]() -> asio::awaitable<void> {
        me->respond(stream, 200, {{"content-type", "text/event-stream"}}, true);
        me->push(stream, "data: first\n\n", false);
        // Flushed before the wait, or the first event could stay queued until the release.
        co_await me->flush();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Nothing wakes a coroutine when the flag changes, so it is read again every 10 ms.
        while (!me->released_) {
          timer.expires_after(std::chrono::milliseconds(10));
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        me->push(stream, "data: last\n\n", true);
        co_await me->flush();
      });
      return;
    }
    std::string body;
    if (target == "/echo") {
      body = stream->method + " " + stream->path + "\n:authority: " + stream->authority + "\n";
      for (const auto& f : stream->fields) body += f.name + ": " + f.value + "\n";
      body += "\n" + stream->body;
    } else if (target.starts_with("/bytes/")) {
      // "/bytes/" is 7 characters, so "/bytes/70000" gives 70000; std::stoul throws when no number
      // follows.
      body = std::string(std::stoul(target.substr(7)), 'x');
    } else {
      body = "ok " + stream->path;
    }
    respond(stream, 200, {{"content-type", "text/plain"}, {"content-length", std::to_string(body.size())}}, true);
    // An empty body must go this way too: the loop below makes no pass for it and would not send
    // the end flag.
    if (body.size() <= kPiece) {
      push(stream, body, true);
      return;
    }
    // A large body goes out piece by piece from a task of its own, as the proxy sends one: the
    // read loop goes on meanwhile and takes the peer's window updates as they come.
    auto me = std::static_pointer_cast<DevH2>(shared_from_this());
    spawn(stream, [me, stream, body = std::move(body)]() -> asio::awaitable<void> {
      // For 150000 bytes the pieces are 65536, 65536 and 18928; only at the third does at + n
      // reach 150000 and set the end flag. A stream that is no longer open stops the loop.
      for (size_t at = 0; at < body.size() && me->open(stream); at += kPiece) {
        const size_t n = std::min(kPiece, body.size() - at);
        me->push(stream, std::string_view(body).substr(at, n), at + n == body.size());
        co_await me->flush();
        co_await me->drain(stream, 4 * kPiece);
      }
    });
  }

  static constexpr size_t kPiece = 64 * 1024;

  const std::atomic<bool>& released_;
};

}  // namespace

asio::awaitable<void> serve_h2(AnyStream stream, asio::any_io_executor executor, const std::atomic<bool>& released) {
  // The session must be owned by a shared_ptr, since on_request calls shared_from_this.
  auto h2 = std::make_shared<DevH2>(std::move(stream), std::move(executor), released);
  co_await h2->run();
}

asio::awaitable<void> serve_tunnel(AnyStream& stream, boost::beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  http::response<http::empty_body> res{http::status::switching_protocols, 11};
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  // Bytes the client sent right behind its upgrade request are already in the buffer; echoing them
  // before the first read keeps the order.
  if (buffer.size()) {
    co_await asio::async_write(stream, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    buffer.consume(buffer.size());
  }
  char buf[4096];
  for (;;) {
    size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(stream, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<bool> serve_event_stream(AnyStream& stream, const std::atomic<bool>& released) {
  boost::system::error_code ec;
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "text/event-stream");
  res.chunked(true);
  // The body type is empty, so the serializer writes just the header and the chunks are framed by
  // hand below.
  http::response_serializer<http::empty_body> sr{res};
  co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  co_await asio::async_write(stream, http::make_chunk(asio::buffer(std::string_view("data: first\n\n"))),
                             asio::redirect_error(asio::use_awaitable, ec));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!released) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_await asio::async_write(stream, http::make_chunk(asio::buffer(std::string_view("data: last\n\n"))),
                             asio::redirect_error(asio::use_awaitable, ec));
  // The zero-length chunk ends the body. Each operation overwrites ec, so the result speaks for
  // this last write.
  co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace vornelith::testing
