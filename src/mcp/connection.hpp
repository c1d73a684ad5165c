#pragma once
// One connection of the tool server, over any Asio byte stream (a TCP socket; an in-memory stream
// in the fuzz target): the client's first bytes choose HTTP/2 with prior knowledge (its connection
// preface) or HTTP/1.1 with keep-alive; every request goes through handler.hpp. No time limits:
// neither an idle connection nor a slow request is cut off. Request targets and credentials are
// never logged.

#include <nghttp2/nghttp2.h>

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
#include "mcp/handler.hpp"

namespace vornelith::mcp::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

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
    std::optional<HttpReply> reply = check_head(head_of(request), *ctx);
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
          reply = co_await answer_request(std::move(parser.get().body()), ctx);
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
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Stream>> {
 public:
  Http2Connection(Stream stream, std::shared_ptr<const HandlerContext> ctx)
      : stream_(std::move(stream)), ctx_(std::move(ctx)) {}
  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    auto self = this->shared_from_this();
    if (!open_session()) co_return;
    if (!feed(initial)) co_return;
    co_await flush();
    std::vector<char> chunk(16 * 1024);
    while (!closed_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
      beast::error_code ec;
      size_t n = co_await stream_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != asio::error::eof) logger()->debug("MCP connection error: {}", ec.message());
        break;
      }
      if (!feed(std::string_view(chunk.data(), n))) break;
      co_await flush();
    }
    closed_ = true;
    // A call whose client went away is abandoned at its next suspension point.
    for (auto& [id, stream] : streams_)
      if (stream->running) stream->cancel.emit(asio::cancellation_type::terminal);
    close_stream(stream_);
  }

 private:
  struct RequestStream {
    int32_t id = 0;
    RequestHead head;
    std::optional<std::string> authority;
    std::string body;
    bool answered = false;  // a reply was decided (refusal or result)
    bool running = false;   // the handler task runs
    bool submitted = false;
    std::string status;
    std::string out;
    size_t sent = 0;
    asio::cancellation_signal cancel;
  };

  static Http2Connection* self_of(void* user_data) { return static_cast<Http2Connection*>(user_data); }

  bool open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    // The library's own defaults for every setting.
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
  }

  // Hands received bytes to the session, then starts the requests they completed.
  bool feed(std::string_view bytes) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
      logger()->debug("MCP connection error: {}", nghttp2_strerror(static_cast<int>(rv)));
      closed_ = true;
      return false;
    }
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& stream : ready) start(stream);
    auto cancelled = std::move(cancelled_);
    cancelled_.clear();
    for (auto& stream : cancelled) stream->cancel.emit(asio::cancellation_type::terminal);
    return true;
  }

  void start(const std::shared_ptr<RequestStream>& stream) {
    if (stream->answered) {
      return;
    }
    stream->answered = true;
    stream->running = true;
    auto self = this->shared_from_this();
    asio::co_spawn(
        stream_.get_executor(),
        [self, stream]() -> asio::awaitable<void> {
          HttpReply reply = co_await answer_request(std::move(stream->body), self->ctx_);
          stream->running = false;
          self->submit(stream, reply);
          co_await self->flush();
        },
        asio::bind_cancellation_slot(stream->cancel.slot(), asio::detached));
  }

  void submit(const std::shared_ptr<RequestStream>& stream, const HttpReply& reply) {
    if (closed_ || stream->submitted || !streams_.count(stream->id)) return;
    stream->submitted = true;
    stream->status = std::to_string(reply.status);
    stream->out = reply.body;
    std::vector<nghttp2_nv> headers;
    auto add = [&](std::string_view name, std::string_view value) {
      headers.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                   value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", stream->status);
    if (reply.json) add("content-type", "application/json");
    if (reply.bearer_challenge) add("www-authenticate", "Bearer");
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    nghttp2_submit_response(session_, stream->id, headers.data(), headers.size(),
                            stream->out.empty() ? nullptr : &provider);
  }

  // Writes whatever the session has to send; one writer at a time, which loops until nothing is
  // left, so answers submitted while it writes go out too.
  asio::awaitable<void> flush() {
    if (writing_ || closed_) co_return;
    writing_ = true;
    auto self = this->shared_from_this();
    std::string out;
    for (;;) {
      out.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          logger()->debug("MCP connection error: {}", nghttp2_strerror(static_cast<int>(n)));
          closed_ = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      if (out.empty()) break;
      beast::error_code ec;
      co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        logger()->debug("MCP connection error: {}", ec.message());
        closed_ = true;
        break;
      }
    }
    writing_ = false;
  }

  std::shared_ptr<RequestStream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // A refusal decided while the request is still arriving goes out at once.
  void answer_now(const std::shared_ptr<RequestStream>& stream, const HttpReply& reply) {
    stream->answered = true;
    submit(stream, reply);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<RequestStream>();
    stream->id = frame->hd.stream_id;
    self_of(user_data)->streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    auto stream = self_of(user_data)->find(frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    RequestHead& head = stream->head;
    if (n == ":method") head.method = std::move(v);
    else if (n == ":path") head.target = std::move(v);
    else if (n == ":authority") stream->authority = std::move(v);
    else if (n == "host") {
      if (!head.host) head.host = std::move(v);
    } else if (n == "origin") {
      if (!head.origin) head.origin = std::move(v);
    } else if (n == "authorization") {
      if (!head.authorization) head.authorization = std::move(v);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user_data) {
    auto* self = self_of(user_data);
    auto stream = self->find(stream_id);
    if (!stream || stream->answered) return 0;
    if (stream->body.size() + len > kBodyLimit) {
      self->answer_now(stream, body_read_failure(kLengthLimitExceeded));
      stream->body.clear();
      return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = self_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (stream->authority) stream->head.host = stream->authority;
      if (auto refusal = check_head(stream->head, *self->ctx_)) self->answer_now(stream, *refusal);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->ready_.push_back(stream);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto* self = self_of(user_data);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    if (it->second->running) self->cancelled_.push_back(it->second);
    self->streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user_data) {
    auto stream = self_of(user_data)->find(stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, stream->out.size() - stream->sent);
    std::copy_n(stream->out.data() + stream->sent, n, buf);
    stream->sent += n;
    if (stream->sent == stream->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Stream stream_;
  std::shared_ptr<const HandlerContext> ctx_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<RequestStream>> streams_;
  std::vector<std::shared_ptr<RequestStream>> ready_;
  std::vector<std::shared_ptr<RequestStream>> cancelled_;
  bool writing_ = false;
  bool closed_ = false;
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
        auto h2 = std::make_shared<Http2Connection<Stream>>(std::move(stream), ctx);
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
