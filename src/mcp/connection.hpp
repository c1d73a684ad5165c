#pragma once
// One connection of the tool server, over any Asio byte stream (a TCP socket; an in-memory stream
// in the fuzz target): the client's first bytes choose HTTP/2 with prior knowledge (its connection
// preface) or HTTP/1.1 with keep-alive; every request goes through handler.hpp. No time limits:
// neither an idle connection nor a slow request is cut off. Request targets and credentials are
// never logged. The program serves its TCP sockets through serve_socket.hpp.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/log.hpp"
#include "http/h2_server.hpp"
#include "mcp/request.hpp"
#include "mcp/serve_socket.hpp"

namespace vornelith::mcp::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace http2 = vornelith::http::h2;

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::shared_ptr<spdlog::logger> logger();

using H1Request = http::request<http::string_body>;
using H1Response = http::response<http::string_body>;

RequestHead head_of(const H1Request& request);
// The reply as an HTTP/1.1 response (a HEAD request gets the length without the body).
H1Response http1_response(const HttpReply& reply, const H1Request& request, bool keep_alive);
// The description of a failed body read: Beast's "body limit exceeded" reads "length limit exceeded".
std::string body_error_text(const beast::error_code& ec);

template <class Stream>
void close_stream(Stream& stream) {
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    beast::error_code ec;
    stream.close(ec);
  } else {
    stream.close();
  }
}

// The end of a connection whose request was refused before its body was read: our side is shut,
// and what the peer still sends is read and dropped (up to a bound) so it sees the answer.
template <class Stream>
asio::awaitable<void> close_after_answer(Stream& stream) {
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    beast::error_code ec;
    stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::vector<char> sink(16 * 1024);
    uint64_t dropped = 0;
    while (!ec && dropped <= 2 * kBodyLimit) {
      dropped += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  close_stream(stream);
}

template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, std::shared_ptr<const HandlerContext> ctx) {
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The head is checked before any of the body is taken; the limit applies to the body.
    parser.body_limit(boost::none);
    beast::error_code ec;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::end_of_stream) co_return;
    if (ec) {
      logger()->debug("MCP connection error: {}", ec.message());
      co_return;
    }
    const H1Request& request = parser.get();
    bool keep_alive = request.keep_alive();
    bool body_pending = !parser.is_done();
    Caller caller;
    std::optional<HttpReply> reply = check_head(head_of(request), *ctx, &caller);
    if (!reply) {
      if (parser.content_length() && *parser.content_length() > kBodyLimit) {
        reply = body_read_failure(kLengthLimitExceeded);
      } else {
        parser.body_limit(kBodyLimit);
        if (body_pending && beast::iequals(request[http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec) co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          reply = body_read_failure(body_error_text(ec));
        } else {
          body_pending = false;
          reply = co_await answer_request(std::move(parser.get().body()), ctx, std::move(caller));
        }
      }
    }
    if (body_pending) keep_alive = false;
    H1Response response = http1_response(*reply, request, keep_alive);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      logger()->debug("MCP connection error: {}", ec.message());
      co_return;
    }
    if (!keep_alive) {
      co_await close_after_answer(stream);
      co_return;
    }
  }
}

// One HTTP/2 connection: one nghttp2 server session, driven on the stream's executor (a strand),
// each request stream answered by a task of its own, so the calls of one agent may overlap.
template <class Stream>
class Http2Connection : public http2::ServerConnection<Stream> {
  using Base = http2::ServerConnection<Stream>;
  using StreamPtr = typename Base::StreamPtr;

 public:
  Http2Connection(Stream stream, asio::any_io_executor executor, std::shared_ptr<const HandlerContext> ctx)
      : Base(std::move(stream), std::move(executor)), ctx_(std::move(ctx)) {}

 private:
  std::shared_ptr<Http2Connection> self() {
    return std::static_pointer_cast<Http2Connection>(this->shared_from_this());
  }

  static RequestHead head_of(const http2::ServerStream& stream) {
    RequestHead head;
    head.method = stream.method;
    head.target = stream.path;
    for (const auto& f : stream.fields) {
      if (f.name == "host" && !head.host) head.host = f.value;
      else if (f.name == "origin" && !head.origin) head.origin = f.value;
      else if (f.name == "authorization" && !head.authorization) head.authorization = f.value;
    }
    if (!stream.authority.empty()) head.host = stream.authority;
    return head;
  }

  void on_head(const StreamPtr& stream) override {
    if (auto refusal = check_head(head_of(*stream), *ctx_)) answer_now(stream, *refusal);
  }

  void on_data(const StreamPtr& stream, std::string_view bytes) override {
    if (stream->answered) return;
    if (stream->body.size() + bytes.size() > kBodyLimit) {
      answer_now(stream, body_read_failure(kLengthLimitExceeded));
      stream->body.clear();
      return;
    }
    stream->body.append(bytes);
  }

  void on_request(const StreamPtr& stream) override {
    if (stream->answered) return;
    stream->answered = true;
    // Read again from the head: a session token dropped while the body arrived no longer counts.
    Caller caller;
    if (auto refusal = check_head(head_of(*stream), *ctx_, &caller)) {
      submit(stream, *refusal);
      return;
    }
    auto me = self();
    this->spawn(stream, [me, stream, caller = std::move(caller)]() mutable -> asio::awaitable<void> {
      HttpReply reply = co_await answer_request(std::move(stream->body), me->ctx_, std::move(caller));
      stream->running = false;
      me->submit(stream, reply);
      co_await me->flush();
    });
  }

  void on_error(std::string_view message) override { logger()->debug("MCP connection error: {}", message); }

  // A refusal decided while the request is still arriving goes out at once.
  void answer_now(const StreamPtr& stream, const HttpReply& reply) {
    stream->answered = true;
    submit(stream, reply);
  }

  void submit(const StreamPtr& stream, const HttpReply& reply) {
    std::vector<http2::Field> fields;
    if (reply.json) fields.push_back({"content-type", "application/json"});
    if (reply.bearer_challenge) fields.push_back({"www-authenticate", "Bearer"});
    if (!this->open(stream) || stream->responded) return;
    this->respond(stream, reply.status, fields, !reply.body.empty());
    this->push(stream, reply.body, true);
  }

  std::shared_ptr<const HandlerContext> ctx_;
};

// Serves one accepted connection to its end.
template <class Stream>
asio::awaitable<void> serve(Stream stream, std::shared_ptr<const HandlerContext> ctx) {
  try {
    beast::flat_buffer buffer;
    // Read until the bytes either leave the HTTP/2 preface or hold all of it.
    for (;;) {
      std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
      size_t n = std::min(got.size(), kH2Preface.size());
      if (got.substr(0, n) != kH2Preface.substr(0, n)) break;
      if (got.size() >= kH2Preface.size()) {
        asio::any_io_executor executor = stream.get_executor();
        auto h2 = std::make_shared<Http2Connection<Stream>>(std::move(stream), executor, ctx);
        co_await h2->run(std::string(got));
        co_return;
      }
      beast::error_code ec;
      size_t read = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(read);
      if (ec) {
        if (ec != asio::error::eof || buffer.size() != 0) logger()->debug("MCP connection error: {}", ec.message());
        co_return;
      }
    }
    co_await serve_http1(stream, buffer, ctx);
  } catch (const std::exception& e) {
    logger()->debug("MCP connection error: {}", e.what());
  }
}

}  // namespace vornelith::mcp::connection
