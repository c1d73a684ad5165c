#pragma once
// What both sides of an HTTP/2 connection on libnghttp2 share (h2_server.hpp, h2_client.hpp): the
// session over any Asio byte stream, its read loop, the one writer that sends whatever the session
// has, the wake-up that tasks waiting for a stream's progress sleep on, and bodies sent from
// memory as the peer's window allows. Everything runs on one executor (a strand when the context
// has several threads): the session is not thread-safe.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vornelith::http::h2 {

namespace asio = boost::asio;

struct Field {
  std::string name;  // lower case, as HTTP/2 sends them
  std::string value;
};

// A body sent from memory: the bytes not yet taken by the session; `out_done` once nothing more
// will come.
struct OutBody {
  std::string out;
  size_t out_taken = 0;  // of `out`, already taken
  bool out_done = false;
  bool deferred = false;
};

inline nghttp2_nv header_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, asio::any_io_executor executor)
      : stream_(std::move(stream)), executor_(std::move(executor)), changed_(executor_) {
    changed_.expires_at(asio::steady_timer::time_point::max());
  }
  virtual ~Session() {
    if (session_) nghttp2_session_del(session_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }

 protected:
  virtual void on_error(std::string_view) {}
  // After each batch of received bytes went through the session, outside its callbacks.
  virtual void on_received() {}
  // The body that stream `id` sends, or null.
  virtual OutBody* out_body(int32_t) { return nullptr; }
  // After each write of the connection's bytes, inside the writer's loop: what the session is
  // given to send meanwhile goes out with the same writer.
  virtual void on_written() {}

  Stream& stream() { return stream_; }
  bool closed() const { return closed_; }
  // A write is under way (it may wait on a peer that reads nothing).
  bool writing() const { return writing_; }
  // When the writer last made progress, or an answer began waiting for it.
  std::chrono::steady_clock::time_point written_at() const { return written_at_; }

  // Reads until either side ends the connection; `initial` holds bytes already read from it.
  // The session must be made. Returns with `closed()` true and the waiters woken; the stream is
  // left for the caller to close.
  asio::awaitable<void> pump(std::string initial) {
    auto self = this->shared_from_this();
    if (feed(initial)) {
      co_await flush();
      std::vector<char> chunk(64 * 1024);
      while (!closed_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
        boost::system::error_code ec;
        size_t n = co_await stream_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (ec != asio::error::eof) on_error(ec.message());
          break;
        }
        if (!feed(std::string_view(chunk.data(), n))) break;
        co_await flush();
      }
    }
    closed_ = true;
    wake();
  }

  // Writes whatever the session has to send; one writer at a time, which loops until nothing is
  // left, so frames submitted while it writes go out too.
  asio::awaitable<void> flush() {
    if (writing_ || closed_) co_return;
    writing_ = true;
    written_at_ = std::chrono::steady_clock::now();
    auto self = this->shared_from_this();
    // The writer may be a stream task cancelled meanwhile: it must still finish the writing it
    // took on, or `writing_` stays set and nothing is ever sent again.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      out_.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        // Bodies are appended to `out_` by `send_out` meanwhile, in the frames' order.
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          on_error(nghttp2_strerror(static_cast<int>(n)));
          closed_ = true;
          break;
        }
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (n == 0 || out_.size() >= 64 * 1024) break;
      }
      if (out_.empty()) break;
      boost::system::error_code ec;
      // The bytes are every stream's: a cancelled stream task that happens to be the writer must
      // not cut the connection's write short (half a TLS record ends the connection).
      co_await asio::async_write(
          stream_, asio::buffer(out_),
          asio::redirect_error(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable), ec));
      if (ec) {
        on_error(ec.message());
        closed_ = true;
        break;
      }
      written_at_ = std::chrono::steady_clock::now();
      on_written();
    }
    writing_ = false;
    wake();
    if (closed_) close_stream();
    co_await asio::this_coro::throw_if_cancelled(throws);
  }

  // Returns at the next change: bytes received, bytes written, the connection ended. Callers
  // check their condition again (the wake-up is shared by every stream).
  asio::awaitable<void> wait_change() {
    boost::system::error_code ec;
    co_await changed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void wake() {
    changed_.cancel();
    changed_.expires_at(asio::steady_timer::time_point::max());
  }

  void close_stream() {
    if constexpr (requires(Stream& s, boost::system::error_code& e) { s.close(e); }) {
      boost::system::error_code ec;
      stream_.close(ec);
    } else {
      stream_.close();
    }
  }

  // More of a body that a stream sends; `done` ends it.
  void push_out(int32_t id, OutBody& body, std::string_view bytes, bool done, bool open) {
    // Nothing sends a closed stream's bytes.
    if (!open) return;
    if (body.out.size() == body.out_taken && !writing_) written_at_ = std::chrono::steady_clock::now();
    body.out.append(bytes);
    if (done) body.out_done = true;
    if (body.deferred && open) {
      body.deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
  }

  // The data provider's callback for bodies in `OutBody`: it sizes the next DATA frame, whose
  // bytes `send_out` then copies once, straight into what the connection writes.
  static ssize_t read_out(nghttp2_session*, int32_t stream_id, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user_data) {
    OutBody* body = static_cast<Session*>(user_data)->out_body(stream_id);
    if (!body) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, body->out.size() - body->out_taken);
    if (n == 0 && !body->out_done) {
      body->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (body->out_done && body->out_taken + n == body->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (n > 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    } else {
      body->out.clear();
      body->out_taken = 0;
    }
    return static_cast<ssize_t>(n);
  }

  // Set with `read_out`: sends the frame `read_out` sized, in the same call of the session.
  static int send_out(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source*, void* user_data) {
    auto* self = static_cast<Session*>(user_data);
    OutBody* body = self->out_body(frame->hd.stream_id);
    if (!body || body->out.size() - body->out_taken < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
    self->out_.append(reinterpret_cast<const char*>(framehd), 9);
    self->out_.append(body->out, body->out_taken, length);
    body->out_taken += length;
    if (body->out_taken == body->out.size()) {
      body->out.clear();
      body->out_taken = 0;
    }
    return 0;
  }

  // The session's user data: callbacks reach the subclass through it.
  void* user_data() { return static_cast<Session*>(this); }

  nghttp2_session* session_ = nullptr;

 private:
  // Hands received bytes to the session, then lets the subclass act on what they completed.
  bool feed(std::string_view bytes) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
      on_error(nghttp2_strerror(static_cast<int>(rv)));
      closed_ = true;
      return false;
    }
    on_received();
    wake();
    return true;
  }

  Stream stream_;
  asio::any_io_executor executor_;
  asio::steady_timer changed_;
  std::string out_;  // what `flush` writes next
  bool writing_ = false;
  std::chrono::steady_clock::time_point written_at_ = std::chrono::steady_clock::now();
  bool closed_ = false;
};

}  // namespace vornelith::http::h2
