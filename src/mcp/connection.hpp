#pragma once
// One connection of the tool server, over any Asio byte stream (a TCP socket; an in-memory stream
// in the fuzz target): the client's first bytes choose HTTP/2 with prior knowledge (its connection
// preface) or HTTP/1.1 with keep-alive; every request goes through handler.hpp. A client that is
// slow to send its request, or idle between requests, is let go (RequestLimits); a call that has
// started takes as long as its tool. Request targets and credentials are never logged. The
// program serves its TCP sockets through serve_socket.hpp.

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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/client_deadline.hpp"
#include "common/connection_gate.hpp"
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

using net::ClientDeadline;

// The end of a connection whose request was refused: our side is shut, and what the peer still
// sends is read and dropped (up to a bound, within the request deadline still armed) so it sees
// the answer.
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

// Gives the request's connection its client's place (cap_client); none when the client holds
// all its places already, a 503 to answer.
inline std::optional<HttpReply> take_client_place(const Caller& caller,
                                                  const std::shared_ptr<net::ConnectionGate::Ticket>& ticket) {
  if (!ticket || ticket->authenticated(cap_client(caller))) return std::nullopt;
  return HttpReply{503, R"({"error":"Too many connections"})"};
}

// `deadline` is armed for the first request (from the connection's start).
template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, std::shared_ptr<const HandlerContext> ctx,
                                  ClientDeadline& deadline, std::shared_ptr<net::ConnectionGate::Ticket> ticket) {
  const RequestLimits& limits = request_limits(*ctx);
  for (bool first = true;; first = false) {
    beast::error_code ec;
    if (!first) {
      // Idle between requests until the next one's first bytes; from there its own limit.
      if (buffer.size() == 0) {
        deadline.arm(limits.idle);
        size_t n = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec) {
          if (ec != asio::error::eof && !deadline.expired()) logger()->debug("MCP connection error: {}", ec.message());
          co_return;
        }
      }
      deadline.arm(limits.request);
    }
    http::request_parser<http::string_body> parser;
    // The head is checked before any of the body is taken; the limit applies to the body.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::end_of_stream) co_return;
    if (ec) {
      logger()->debug("MCP connection error: {}", deadline.expired() ? "request deadline passed" : ec.message());
      co_return;
    }
    const H1Request& request = parser.get();
    bool keep_alive = request.keep_alive();
    bool body_pending = !parser.is_done();
    const RequestHead head = head_of(request);
    Caller caller;
    std::optional<HttpReply> reply = check_head(head, *ctx, &caller);
    // A refused request's connection is closed once the answer is out: it holds nothing more.
    bool refused = reply.has_value();
    if (!reply && (reply = take_client_place(caller, ticket))) refused = true;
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
        if (ec && deadline.expired()) {
          logger()->debug("MCP connection error: request deadline passed");
          co_return;
        }
        if (ec) {
          reply = body_read_failure(body_error_text(ec));
        } else {
          body_pending = false;
          // The call takes as long as its tool.
          deadline.disarm();
          reply = co_await answer_request(std::move(parser.get().body()), ctx, std::move(caller));
        }
      }
    }
    if (body_pending || refused) keep_alive = false;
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

// What one HTTP/2 connection may run at once (HTTP/1.1 runs one request at a time), and what its
// request bodies and unsent answers, and those of all the connections of one client, may hold
// before the client gets no more window.
inline constexpr uint32_t kH2Streams = 4;
inline constexpr size_t kH2ConnectionHold = kH2Streams * kBodyLimit;
inline constexpr size_t kH2ClientHold = 8 * kBodyLimit;
// The clients' shared holds (connection.cpp).
http2::SharedHolds& client_holds();

// One HTTP/2 connection: one nghttp2 server session, driven on the stream's executor (a strand),
// each request stream answered by a task of its own, so the calls of one agent may overlap. A
// client that leaves its answers unread (its window shut, or nothing read) for the request limit
// is let go.
template <class Stream>
class Http2Connection : public http2::ServerConnection<Stream> {
  using Base = http2::ServerConnection<Stream>;
  using StreamPtr = typename Base::StreamPtr;

 public:
  Http2Connection(Stream stream, asio::any_io_executor executor, std::shared_ptr<const HandlerContext> ctx,
                  std::shared_ptr<net::ConnectionGate::Ticket> ticket)
      : Base(std::move(stream), executor, {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2Streams}}, 0,
             kH2ConnectionHold),
        ctx_(std::move(ctx)),
        ticket_(std::move(ticket)),
        watch_(executor),
        since_(std::chrono::steady_clock::now()) {}

  // Serves the connection, watching its clients' limits meanwhile (`started`: when the connection
  // began, the first stream's limit counts from there).
  asio::awaitable<void> serve(std::string initial, std::chrono::steady_clock::time_point started) {
    auto me = self();
    pending_[0] = started;  // until the first stream: the connection's start
    watch();
    co_await this->run(std::move(initial));
    watch_.cancel();
  }

  // Ends the connection (on its executor): its pump's read fails.
  void shut() { this->close_stream(); }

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
    pending_.erase(0);
    const RequestHead head = head_of(*stream);
    Caller caller;
    std::optional<HttpReply> refusal = check_head(head, *ctx_, &caller);
    if (!refusal) refusal = take_client_place(caller, ticket_);
    if (!refusal) this->share_hold(client_holds().of(cap_client(caller)));
    if (refusal) {
      answer_now(stream, *refusal);
      // A refused request's connection takes no more streams and ends once the open ones have.
      nghttp2_submit_goaway(this->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(this->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      return;
    }
    pending_.emplace(stream->id, std::chrono::steady_clock::now());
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
    settled(stream->id);
    if (stream->answered) return;
    stream->answered = true;
    // Read again from the head: a session token dropped while the body arrived no longer counts.
    Caller caller;
    if (auto refusal = check_head(head_of(*stream), *ctx_, &caller)) {
      submit(stream, *refusal);
      return;
    }
    auto me = self();
    ++calls_;
    this->spawn(stream, [me, stream, caller = std::move(caller)]() mutable -> asio::awaitable<void> {
      struct Ended {
        Http2Connection* c;
        ~Ended() { c->call_ended(); }
      } ended{me.get()};
      HttpReply reply = co_await answer_request(std::move(stream->body), me->ctx_, std::move(caller));
      stream->running = false;
      me->submit(stream, reply);
      co_await me->flush();
    });
  }

  // ----- the clients' limits -------------------------------------------------------------------

  // A stream reset before its request was whole waits on its client no longer.
  void on_stream_closed(int32_t id) override { settled(id); }

  // A stream's request is complete (or refused): it no longer waits on its client.
  void settled(int32_t id) {
    if (pending_.erase(id) && pending_.empty()) since_ = std::chrono::steady_clock::now();
  }
  void call_ended() {
    if (--calls_ == 0) since_ = std::chrono::steady_clock::now();
  }

  // Looks at the limits every so often: a stream whose request has not come whole within the
  // request limit, answers the client has taken nothing of for as long, or a connection idle (no
  // stream waiting, no call running) for the idle limit, ends the connection. Window that another
  // connection of the client made room for is given meanwhile.
  void watch() {
    const RequestLimits& limits = request_limits(*ctx_);
    watch_.expires_after(std::max(std::chrono::milliseconds(20), std::min(limits.request, limits.idle) / 8));
    watch_.async_wait([weak = std::weak_ptr<Http2Connection>(self())](beast::error_code ec) {
      auto me = weak.lock();
      if (ec || !me || me->closed()) return;
      const RequestLimits& limits = request_limits(*me->ctx_);
      const auto now = std::chrono::steady_clock::now();
      bool late = false;
      for (const auto& [id, since] : me->pending_) late = late || now - since > limits.request;
      const bool unread = (me->writing() || me->unsent() > 0) && now - me->written_at() > limits.request;
      const bool idle = me->pending_.empty() && me->calls_ == 0 && now - me->since_ > limits.idle;
      if (late || unread || idle) {
        logger()->debug("MCP connection error: {}", late     ? "request deadline passed"
                                                    : unread ? "answers left unread"
                                                             : "idle limit passed");
        return me->shut();
      }
      me->regrant();
      me->watch();
    });
  }

  void on_error(std::string_view message) override { logger()->debug("MCP connection error: {}", message); }

  // A refusal decided while the request is still arriving goes out at once.
  void answer_now(const StreamPtr& stream, const HttpReply& reply) {
    settled(stream->id);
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
  std::shared_ptr<net::ConnectionGate::Ticket> ticket_;
  asio::steady_timer watch_;
  std::map<int32_t, std::chrono::steady_clock::time_point> pending_;  // streams waiting on their client
  std::chrono::steady_clock::time_point since_;  // of the idle limit
  size_t calls_ = 0;
};

// Serves one accepted connection to its end. `end` is how its listener's gate closes it, `ticket`
// its place there (both none in tests that serve a stream alone).
template <class Stream>
asio::awaitable<void> serve(Stream stream, std::shared_ptr<const HandlerContext> ctx,
                            std::shared_ptr<ConnectionEnd> end = nullptr,
                            std::shared_ptr<net::ConnectionGate::Ticket> ticket = nullptr) {
  try {
    if (!end) end = std::make_shared<ConnectionEnd>();
    end->close = [&stream] { close_stream(stream); };
    // Nothing closes the connection once this returns.
    struct Forget {
      ConnectionEnd& end;
      ~Forget() { end.close = nullptr; }
    } forget{*end};
    const auto started = std::chrono::steady_clock::now();
    ClientDeadline deadline(stream.get_executor(), end);
    deadline.arm(request_limits(*ctx).request);
    beast::flat_buffer buffer;
    // Read until the bytes either leave the HTTP/2 preface or hold all of it.
    for (;;) {
      std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
      size_t n = std::min(got.size(), kH2Preface.size());
      if (got.substr(0, n) != kH2Preface.substr(0, n)) break;
      if (got.size() >= kH2Preface.size()) {
        asio::any_io_executor executor = stream.get_executor();
        deadline.disarm();
        auto h2 = std::make_shared<Http2Connection<Stream>>(std::move(stream), executor, ctx, std::move(ticket));
        end->close = [weak = std::weak_ptr<Http2Connection<Stream>>(h2)] {
          if (auto c = weak.lock()) c->shut();
        };
        co_await h2->serve(std::string(got), started);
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
    co_await serve_http1(stream, buffer, ctx, deadline, std::move(ticket));
  } catch (const std::exception& e) {
    logger()->debug("MCP connection error: {}", e.what());
  }
}

}  // namespace vornelith::mcp::connection
