#pragma once
// The server side of one HTTP/2 connection over any Asio byte stream, on libnghttp2: the session,
// its reads and writes, the table of request streams and their answers. What a request means is
// the subclass's (the tool server, the reverse proxy): it hears of each head, each body piece and
// each finished request, and answers with `respond` and `push`. Everything runs on one executor
// (a strand when the context has several threads): the session is not thread-safe.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

struct ServerStream {
  int32_t id = 0;
  std::string method;
  std::string path;
  std::string authority;
  std::vector<Field> fields;  // the regular headers, in order
  std::string body;           // filled by the subclass's on_data (the default appends)
  // The answer's body not yet taken by the session; `out_done` once nothing more will come.
  std::string out;
  size_t out_taken = 0;  // of `out`, already taken
  bool out_done = false;
  bool deferred = false;
  bool answered = false;  // the subclass decided the reply (a refusal, or a task started)
  bool responded = false;
  bool running = false;  // a task started by `spawn` runs
  asio::cancellation_signal cancel;
};

template <class Stream>
class ServerConnection : public std::enable_shared_from_this<ServerConnection<Stream>> {
 public:
  using StreamPtr = std::shared_ptr<ServerStream>;

  // `settings` empty: the library's defaults. `connection_window` above 65535 widens what the
  // peer may send before we read it.
  ServerConnection(Stream stream, asio::any_io_executor executor, std::vector<nghttp2_settings_entry> settings = {},
                   int32_t connection_window = 0)
      : stream_(std::move(stream)),
        executor_(std::move(executor)),
        drained_(executor_),
        settings_(std::move(settings)),
        connection_window_(connection_window) {
    drained_.expires_at(asio::steady_timer::time_point::max());
  }
  virtual ~ServerConnection() {
    if (session_) nghttp2_session_del(session_);
  }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Serves until either side ends the connection; `initial` holds bytes already read from it.
  // Runs on the connection's executor.
  asio::awaitable<void> run(std::string initial = {}) {
    auto self = this->shared_from_this();
    if (!open_session()) co_return;
    if (!feed(initial)) co_return;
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
    closed_ = true;
    wake();
    // A task whose client went away is abandoned at its next suspension point.
    for (auto& [id, stream] : streams_)
      if (stream->running) stream->cancel.emit(asio::cancellation_type::terminal);
    close_stream();
  }

 protected:
  // The request's head is complete.
  virtual void on_head(const StreamPtr&) {}
  // A piece of the request body.
  virtual void on_data(const StreamPtr& stream, std::string_view bytes) { stream->body.append(bytes); }
  // The request has ended (called after the bytes that ended it were taken in).
  virtual void on_request(const StreamPtr& stream) = 0;
  virtual void on_error(std::string_view) {}

  Stream& stream() { return stream_; }
  bool closed() const { return closed_; }
  bool open(const StreamPtr& stream) const { return !closed_ && streams_.count(stream->id) != 0; }

  // Starts `task` on the connection's executor, cancelled when the stream or the connection goes.
  template <class Task>
  void spawn(const StreamPtr& stream, Task task) {
    stream->running = true;
    // A finished task is not cancelled later: its stream's close may come after it ended.
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(stream->cancel.slot(), [stream](std::exception_ptr) { stream->running = false; }));
  }

  // The answer's head; with a body, its bytes follow through `push` (or are already in `out`).
  void respond(const StreamPtr& stream, unsigned status, const std::vector<Field>& fields, bool with_body) {
    if (!open(stream) || stream->responded) return;
    stream->responded = true;
    if (!with_body) stream->out_done = true;
    const std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view name, std::string_view value) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", code);
    for (const auto& f : fields) add(f.name, f.value);
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  }

  // More of the answer's body; `done` ends it.
  void push(const StreamPtr& stream, std::string_view bytes, bool done) {
    stream->out.append(bytes);
    if (done) stream->out_done = true;
    if (stream->deferred && open(stream)) {
      stream->deferred = false;
      nghttp2_session_resume_data(session_, stream->id);
    }
  }

  // Ends the stream uncleanly: the peer must not take a cut answer for a whole one.
  void reset(const StreamPtr& stream) {
    if (open(stream)) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
  }

  // Returns once at most `limit` bytes of the stream's answer wait for the peer's window, or the
  // stream is gone.
  asio::awaitable<void> drain(const StreamPtr& stream, size_t limit) {
    auto self = this->shared_from_this();
    while (open(stream) && stream->out.size() - stream->out_taken > limit) {
      boost::system::error_code ec;
      co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Writes whatever the session has to send; one writer at a time, which loops until nothing is
  // left, so answers submitted while it writes go out too.
  asio::awaitable<void> flush() {
    if (writing_ || closed_) co_return;
    writing_ = true;
    auto self = this->shared_from_this();
    // The writer may be a stream task cancelled meanwhile: it must still finish the writing it
    // took on, or `writing_` stays set and nothing is ever sent again.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    std::string out;
    for (;;) {
      out.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          on_error(nghttp2_strerror(static_cast<int>(n)));
          closed_ = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      if (out.empty()) break;
      boost::system::error_code ec;
      // The bytes are every stream's: a cancelled stream task that happens to be the writer must
      // not cut the connection's write short (half a TLS record ends the connection).
      co_await asio::async_write(
          stream_, asio::buffer(out),
          asio::redirect_error(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable), ec));
      if (ec) {
        on_error(ec.message());
        closed_ = true;
        break;
      }
    }
    writing_ = false;
    wake();
    if (closed_) close_stream();
    co_await asio::this_coro::throw_if_cancelled(throws);
  }

 private:
  static ServerConnection* self_of(void* user_data) { return static_cast<ServerConnection*>(user_data); }

  void wake() {
    drained_.cancel();
    drained_.expires_at(asio::steady_timer::time_point::max());
  }

  void close_stream() {
    if constexpr (requires(Stream& s, boost::system::error_code& e) { s.close(e); }) {
      boost::system::error_code ec;
      stream_.close(ec);
    } else {
      stream_.close();
    }
  }

  bool open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers_cb);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close_cb);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings_.empty() ? nullptr : settings_.data(),
                                settings_.size()) != 0)
      return false;
    if (connection_window_ > 65535) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window_);
    return true;
  }

  // Hands received bytes to the session, then passes on the requests they completed and cancels
  // the tasks of streams they closed (neither inside the library's callbacks).
  bool feed(std::string_view bytes) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
      on_error(nghttp2_strerror(static_cast<int>(rv)));
      closed_ = true;
      return false;
    }
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& stream : ready) on_request(stream);
    auto cancelled = std::move(cancelled_);
    cancelled_.clear();
    for (auto& stream : cancelled)
      if (stream->running) stream->cancel.emit(asio::cancellation_type::terminal);
    wake();
    return true;
  }

  StreamPtr find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<ServerStream>();
    stream->id = frame->hd.stream_id;
    self_of(user_data)->streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = self_of(user_data)->find(frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") stream->method = std::move(v);
    else if (n == ":path") stream->path = std::move(v);
    else if (n == ":authority") stream->authority = std::move(v);
    else if (!n.starts_with(':')) stream->fields.push_back(Field{std::string(n), std::move(v)});
    return 0;
  }

  static int on_data_chunk_cb(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* user_data) {
    auto* self = self_of(user_data);
    if (auto stream = self->find(stream_id))
      self->on_data(stream, std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }

  static int on_frame_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = self_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->on_head(stream);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->ready_.push_back(stream);
    return 0;
  }

  static int on_stream_close_cb(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    auto* self = self_of(user_data);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    // A stream closed by its whole answer going out leaves its task to finish (it may still give
    // an upstream connection back); one closed otherwise abandons it.
    const bool answered = error_code == NGHTTP2_NO_ERROR && it->second->out_done;
    if (it->second->running && !answered) self->cancelled_.push_back(it->second);
    self->streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user_data) {
    auto stream = self_of(user_data)->find(stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, stream->out.size() - stream->out_taken);
    if (n == 0 && !stream->out_done) {
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::copy_n(stream->out.data() + stream->out_taken, n, buf);
    stream->out_taken += n;
    if (stream->out_taken == stream->out.size()) {
      if (stream->out_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->out.clear();
      stream->out_taken = 0;
    }
    return static_cast<ssize_t>(n);
  }

  Stream stream_;
  asio::any_io_executor executor_;
  asio::steady_timer drained_;
  std::vector<nghttp2_settings_entry> settings_;
  int32_t connection_window_ = 0;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamPtr> streams_;
  std::vector<StreamPtr> ready_;
  std::vector<StreamPtr> cancelled_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace vornelith::http::h2
