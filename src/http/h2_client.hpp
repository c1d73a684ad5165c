#pragma once
// The client side of one HTTP/2 connection over any Asio byte stream, on libnghttp2 (the session
// of h2_session.hpp): many requests at once, each a stream of the one connection; each answer's
// head is awaited, then its body read piece by piece. A stream's window is given back only as its
// reader takes the bytes, so a reader that is slow to pass them on holds at most one window.
// Everything runs on the connection's executor; tasks on other executors call `request`, `read`
// through `asio::co_spawn(connection->executor(), ...)` and `cancel`, `shutdown` from anywhere.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/h2_session.hpp"

namespace vornelith::http::h2 {

struct Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::vector<Field> fields;  // lower-case names, no connection-specific ones
  std::string body;
};

// One request's stream; touched only on the connection's executor.
struct ClientStream : OutBody {
  int32_t id = 0;
  unsigned status = 0;
  std::vector<Field> fields;  // of the final head
  bool head_done = false;
  std::string in;  // body bytes received, not yet read
  size_t in_taken = 0;
  bool ended = false;  // the whole body has arrived
  std::string error;   // why it ended without its whole answer
  bool retryable = false;  // the server processed none of it: another connection may take it
};

// What `request` yields: the final head, or the error that came before it.
struct Answered {
  std::shared_ptr<ClientStream> stream;
  unsigned status = 0;
  std::vector<Field> fields;
  bool ended = false;  // the answer has no body
  std::string error;
  bool retryable = false;
};

// What `read` yields: bytes copied, whether the body has ended, or the error that cut it short.
struct Piece {
  size_t size = 0;
  bool end = false;
  std::string error;
};

template <class Stream>
class ClientConnection : public Session<Stream> {
  using Base = Session<Stream>;

 public:
  // `stream_window`: how much of one answer's body may arrive before its reader takes it.
  ClientConnection(Stream stream, asio::any_io_executor executor, int32_t stream_window, int32_t connection_window)
      : Base(std::move(stream), std::move(executor)),
        stream_window_(stream_window),
        connection_window_(connection_window) {}

  // Serves the connection until either side ends it; every stream still waiting then fails.
  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    if (open_session()) co_await this->pump({});
    accepting_ = false;
    for (auto& [id, stream] : streams_) fail(*stream, "connection closed before message completed", !stream->head_done);
    streams_.clear();
    open_ = 0;
    this->wake();
    this->close_stream();
  }

  // Whether a new request may go on this connection (any thread): not after GOAWAY, an error or
  // the connection's end, nor once it has had no open stream for longer than `idle_limit`.
  bool takes_requests(std::chrono::steady_clock::duration idle_limit) const {
    if (!accepting_) return false;
    if (open_ > 0) return true;
    const auto idle = std::chrono::steady_clock::now().time_since_epoch().count() - idle_since_.load();
    return std::chrono::steady_clock::duration(idle) <= idle_limit;
  }

  // Sends the request and returns once its answer's head (or its failure) has arrived. A caller
  // cancelled meanwhile resets the stream.
  asio::awaitable<Answered> request(Request req) {
    auto self = this->shared_from_this();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto stream = std::make_shared<ClientStream>();
    Answered answered;
    answered.stream = stream;
    if (!accepting_ || this->closed() || !this->session_ || !nghttp2_session_check_request_allowed(this->session_)) {
      accepting_ = false;
      answered.error = "connection closed before message completed";
      answered.retryable = true;
      co_return answered;
    }
    std::vector<nghttp2_nv> nva;
    nva.push_back(header_nv(":method", req.method));
    nva.push_back(header_nv(":scheme", req.scheme));
    nva.push_back(header_nv(":authority", req.authority));
    nva.push_back(header_nv(":path", req.path));
    for (const auto& f : req.fields) nva.push_back(header_nv(f.name, f.value));
    stream->out = std::move(req.body);
    stream->out_done = true;
    nghttp2_data_provider provider{};
    provider.read_callback = &Base::read_out;
    int32_t id = nghttp2_submit_request(this->session_, nullptr, nva.data(), nva.size(),
                                        stream->out.empty() ? nullptr : &provider, nullptr);
    if (id < 0) {
      answered.error = nghttp2_strerror(id);
      answered.retryable = true;
      co_return answered;
    }
    stream->id = id;
    streams_[id] = stream;
    ++open_;
    co_await this->flush();
    auto cs = co_await asio::this_coro::cancellation_state;
    while (!stream->head_done && stream->error.empty()) {
      co_await this->wait_change();
      if (cs.cancelled() != asio::cancellation_type::none) {
        cancel_here(stream);
        co_await this->flush();
        fail(*stream, "request cancelled", false);
      }
    }
    answered.status = stream->status;
    answered.fields = stream->fields;
    answered.ended = stream->ended && stream->in_taken == stream->in.size();
    answered.error = stream->error;
    answered.retryable = stream->retryable;
    co_return answered;
  }

  // Up to `size` bytes of the stream's body into `buf`, waiting until some arrive, the body ends
  // or it fails. The caller keeps `buf` until this returns.
  asio::awaitable<Piece> read(std::shared_ptr<ClientStream> stream, char* buf, size_t size) {
    auto self = this->shared_from_this();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto cs = co_await asio::this_coro::cancellation_state;
    Piece piece;
    while (stream->in_taken == stream->in.size() && !stream->ended && stream->error.empty()) {
      co_await this->wait_change();
      if (cs.cancelled() != asio::cancellation_type::none) {
        cancel_here(stream);
        co_await this->flush();
        piece.error = "request cancelled";
        co_return piece;
      }
    }
    piece.size = std::min(size, stream->in.size() - stream->in_taken);
    std::memcpy(buf, stream->in.data() + stream->in_taken, piece.size);
    stream->in_taken += piece.size;
    if (stream->in_taken == stream->in.size()) {
      stream->in.clear();
      stream->in_taken = 0;
    }
    piece.end = stream->ended && stream->in.empty();
    if (stream->in.empty() && !stream->ended) piece.error = stream->error;
    if (piece.size > 0 && streams_.count(stream->id)) {
      nghttp2_session_consume_stream(this->session_, stream->id, piece.size);
      co_await this->flush();
    }
    co_return piece;
  }

  // Resets the stream unless it has ended (any thread): its answer is no longer wanted.
  void cancel(std::shared_ptr<ClientStream> stream) {
    auto self = std::static_pointer_cast<ClientConnection>(this->shared_from_this());
    asio::post(this->executor(), [self, stream] {
      if (!self->cancel_here(stream)) return;
      asio::co_spawn(self->executor(), self->flush(), asio::detached);
    });
  }

  // Ends the connection (any thread).
  void shutdown() {
    auto self = std::static_pointer_cast<ClientConnection>(this->shared_from_this());
    asio::post(this->executor(), [self] {
      self->accepting_ = false;
      self->close_stream();
    });
  }

 private:
  static ClientConnection* self_of(void* user_data) {
    return static_cast<ClientConnection*>(static_cast<Base*>(user_data));
  }

  OutBody* out_body(int32_t id) override { return find(id).get(); }

  std::shared_ptr<ClientStream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  bool cancel_here(const std::shared_ptr<ClientStream>& stream) {
    if (this->closed() || !streams_.count(stream->id)) return false;
    nghttp2_submit_rst_stream(this->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    return true;
  }

  static void fail(ClientStream& stream, std::string error, bool retryable) {
    if (stream.ended || !stream.error.empty()) return;
    stream.error = std::move(error);
    stream.retryable = retryable;
  }

  bool open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close_cb);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, &Base::send_out);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Windows are given back by `read` (streams) and as bytes arrive (the connection).
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_client_new2(&this->session_, callbacks, this->user_data(), option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(stream_window_)}};
    if (nghttp2_submit_settings(this->session_, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
    if (connection_window_ > 65535)
      nghttp2_session_set_local_window_size(this->session_, NGHTTP2_FLAG_NONE, 0, connection_window_);
    return true;
  }

  // The connection's window is given back at once: each stream's own bounds what waits.
  void on_received() override {
    if (unconsumed_ == 0) return;
    nghttp2_session_consume_connection(this->session_, unconsumed_);
    unconsumed_ = 0;
  }

  void on_error(std::string_view) override { accepting_ = false; }

  static int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto stream = self_of(user_data)->find(frame->hd.stream_id);
    // Trailers are not passed on.
    if (!stream || stream->head_done) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") stream->status = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (!n.starts_with(':')) stream->fields.push_back(Field{std::string(n), std::move(v)});
    return 0;
  }

  static int on_data_chunk_cb(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* user_data) {
    auto* self = self_of(user_data);
    self->unconsumed_ += len;
    if (auto stream = self->find(stream_id)) stream->in.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = self_of(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->accepting_ = false;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done) {
      // An interim head (100, 103) is read past.
      if (stream->status >= 200) {
        stream->head_done = true;
      } else {
        stream->status = 0;
        stream->fields.clear();
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->ended = true;
    return 0;
  }

  static int on_stream_close_cb(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    auto* self = self_of(user_data);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto& stream = *it->second;
    if (error_code == NGHTTP2_NO_ERROR)
      fail(stream, "stream closed before message completed", false);
    else
      fail(stream, std::string("stream reset by the server: ") + nghttp2_http2_strerror(error_code),
           error_code == NGHTTP2_REFUSED_STREAM && !stream.head_done);
    self->streams_.erase(it);
    if (--self->open_ == 0) self->idle_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    return 0;
  }

  int32_t stream_window_;
  int32_t connection_window_;
  std::map<int32_t, std::shared_ptr<ClientStream>> streams_;
  size_t unconsumed_ = 0;
  // Read by the pool from other threads.
  std::atomic<bool> accepting_{true};
  std::atomic<int> open_{0};
  std::atomic<std::chrono::steady_clock::rep> idle_since_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

}  // namespace vornelith::http::h2
