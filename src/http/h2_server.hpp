#pragma once
// The server side of one HTTP/2 connection over any Asio byte stream, on libnghttp2: the table of
// request streams and their answers, on the session of h2_session.hpp. What a request means is
// the subclass's (the tool server, the reverse proxy): it hears of each head, each body piece and
// each finished request, and answers with `respond` and `push`. Everything runs on one executor
// (a strand when the context has several threads): the session is not thread-safe.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/h2_session.hpp"

namespace vornelith::http::h2 {

// One request stream; its answer's body is the `OutBody` it sends.
struct ServerStream : OutBody {
  int32_t id = 0;
  std::string method;
  std::string path;
  std::string authority;
  std::vector<Field> fields;  // the regular headers, in order
  size_t header_bytes = 0;    // of the head so far, as SETTINGS_MAX_HEADER_LIST_SIZE counts them
  std::string body;           // filled by the subclass's on_data (the default appends)
  bool answered = false;  // the subclass decided the reply (a refusal, or a task started)
  bool responded = false;
  bool running = false;  // a task started by `spawn` runs
  asio::cancellation_signal cancel;
  size_t held = 0;        // of the body's bytes, counted in the connection's budget
  size_t unconsumed = 0;  // received bytes whose window is not given back yet
  bool orphaned = false;  // closed while its task ran: it still counts as one of the streams
  bool window_held = false;  // the subclass gives no window back for its body meanwhile
};

// What the connections of one client (a sandboxed session, say) hold together of request bodies
// and unsent answers; each connection adds what it holds and takes it back as it lets go.
class SharedHold {
 public:
  explicit SharedHold(size_t limit) : limit_(limit) {}
  bool fits() const { return held_.load() <= static_cast<int64_t>(limit_); }
  void add(int64_t bytes) { held_ += bytes; }

 private:
  const size_t limit_;
  std::atomic<int64_t> held_{0};
};

// The shared holds by client name; one lives while a connection of its client uses it.
class SharedHolds {
 public:
  explicit SharedHolds(size_t limit) : limit_(limit) {}
  std::shared_ptr<SharedHold> of(const std::string& client) {
    std::lock_guard lock(mutex_);
    std::erase_if(holds_, [](const auto& e) { return e.second.expired(); });
    auto& weak = holds_[client];
    auto hold = weak.lock();
    if (!hold) weak = hold = std::make_shared<SharedHold>(limit_);
    return hold;
  }

 private:
  const size_t limit_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<SharedHold>> holds_;
};

// What one request's head may hold (each field's name and value and 32 more, as the setting
// counts): HPACK lets a small frame name a table entry again and again, so the bound is on what
// the head decodes into, not on its frames.
inline constexpr uint32_t kMaxHeaderList = 64 * 1024;

template <class Stream>
class ServerConnection : public Session<Stream> {
  using Base = Session<Stream>;

 public:
  using StreamPtr = std::shared_ptr<ServerStream>;

  // `settings` empty: the library's defaults; SETTINGS_MAX_HEADER_LIST_SIZE is kMaxHeaderList
  // unless they say otherwise, and SETTINGS_MAX_CONCURRENT_STREAMS, when given, also counts the
  // streams whose task outlived them. `connection_window` above 65535 widens what the peer may
  // send before we read it. `budget` (0: none, the library gives window back as bytes arrive):
  // what the connection's kept request bodies and unsent answers may hold before the peer gets
  // no more window; it may send at most one connection window beyond.
  ServerConnection(Stream stream, asio::any_io_executor executor, std::vector<nghttp2_settings_entry> settings = {},
                   int32_t connection_window = 0, size_t budget = 0)
      : Base(std::move(stream), std::move(executor)),
        settings_(std::move(settings)),
        connection_window_(connection_window),
        budget_(budget) {}
  ~ServerConnection() override {
    if (shared_) shared_->add(-reported_);
  }

  // Serves until either side ends the connection; `initial` holds bytes already read from it.
  // Runs on the connection's executor.
  asio::awaitable<void> run(std::string initial = {}) {
    auto self = this->shared_from_this();
    if (!open_session()) co_return;
    co_await this->pump(std::move(initial));
    // A task whose client went away is abandoned at its next suspension point.
    for (auto& [id, stream] : streams_)
      if (stream->running) stream->cancel.emit(asio::cancellation_type::terminal);
    this->close_stream();
  }

 protected:
  using Base::closed;
  using Base::flush;
  using Base::on_error;
  using Base::stream;

  // The request's head is complete.
  virtual void on_head(const StreamPtr&) {}
  // A piece of the request body.
  virtual void on_data(const StreamPtr& stream, std::string_view bytes) { stream->body.append(bytes); }
  // The request has ended (called after the bytes that ended it were taken in).
  virtual void on_request(const StreamPtr& stream) = 0;
  // The stream is closed, whether answered or reset (inside the library's callback: the session
  // must not be touched).
  virtual void on_stream_closed(int32_t) {}

  bool open(const StreamPtr& stream) const { return !closed() && streams_.count(stream->id) != 0; }

  // The budget of the connections of the same client, beside the connection's own.
  void share_hold(std::shared_ptr<SharedHold> hold) {
    if (shared_ || !budget_) return;
    shared_ = std::move(hold);
    shared_->add(reported_);
  }

  // What the connection's answers hold that the peer has not taken yet.
  size_t unsent() const {
    size_t bytes = 0;
    for (const auto& [id, stream] : streams_) bytes += stream->out.size() - stream->out_taken;
    return bytes;
  }
  // What the connection holds of bodies and unsent answers.
  size_t held() const { return bodies_ + unsent(); }

  // Gives the peer back the window of the bytes received, as far as the budgets allow, and sends
  // it (what another connection of the client let go is seen here).
  void regrant() {
    if (!grant() || this->writing() || closed()) return;
    auto self = std::static_pointer_cast<ServerConnection>(this->shared_from_this());
    asio::co_spawn(this->executor(), [self]() -> asio::awaitable<void> { co_await self->flush(); }, asio::detached);
  }

  // Starts `task` on the connection's executor, cancelled when the stream or the connection goes.
  template <class Task>
  void spawn(const StreamPtr& stream, Task task) {
    stream->running = true;
    // A finished task is not cancelled later: its stream's close may come after it ended.
    std::weak_ptr<Base> weak = this->shared_from_this();
    asio::co_spawn(this->executor(), std::move(task),
                   asio::bind_cancellation_slot(stream->cancel.slot(), [stream, weak](std::exception_ptr) {
                     stream->running = false;
                     auto base = weak.lock();
                     if (!base) return;
                     auto* self = static_cast<ServerConnection*>(base.get());
                     // A closed stream's body is let go with its task; its place counts no more.
                     if (self->streams_.count(stream->id) == 0) {
                       if (std::exchange(stream->orphaned, false)) --self->orphans_;
                       self->release(*stream);
                       self->regrant();
                     }
                   }));
  }

  // The answer's head; with a body, its bytes follow through `push` (or are already in `out`).
  void respond(const StreamPtr& stream, unsigned status, const std::vector<Field>& fields, bool with_body) {
    if (!open(stream) || stream->responded) return;
    stream->responded = true;
    if (!with_body) stream->out_done = true;
    const std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    nva.push_back(header_nv(":status", code));
    for (const auto& f : fields) nva.push_back(header_nv(f.name, f.value));
    nghttp2_data_provider provider{};
    provider.read_callback = &Base::read_out;
    nghttp2_submit_response(this->session_, stream->id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  }

  // More of the answer's body; `done` ends it.
  void push(const StreamPtr& stream, std::string_view bytes, bool done) {
    this->push_out(stream->id, *stream, bytes, done, open(stream));
  }

  // Ends the stream uncleanly: the peer must not take a cut answer for a whole one.
  void reset(const StreamPtr& stream) {
    if (open(stream)) nghttp2_submit_rst_stream(this->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
  }

  // Returns once at most `limit` bytes of the stream's answer wait for the peer's window, or the
  // stream is gone.
  asio::awaitable<void> drain(const StreamPtr& stream, size_t limit) {
    auto self = this->shared_from_this();
    while (open(stream) && stream->out.size() - stream->out_taken > limit) co_await this->wait_change();
  }

 private:
  static ServerConnection* self_of(void* user_data) {
    return static_cast<ServerConnection*>(static_cast<Base*>(user_data));
  }

  OutBody* out_body(int32_t id) override { return find(id).get(); }

  void on_written() override { grant(); }

  // Lets go of the stream's body in the budget.
  void release(ServerStream& stream) {
    bodies_ -= std::min(bodies_, stream.held);
    stream.held = 0;
  }

  // The peer's bytes taken (or dropped): their window goes back now.
  void consume_now(int32_t id, size_t bytes) {
    if (budget_ && bytes) nghttp2_session_consume(this->session_, id, bytes);
  }

  // Whether window was given back.
  bool grant() {
    if (!budget_ || !this->session_) return false;
    const size_t now_held = held();
    if (shared_) shared_->add(static_cast<int64_t>(now_held) - reported_);
    reported_ = static_cast<int64_t>(now_held);
    if (now_held > budget_ || (shared_ && !shared_->fits())) return false;
    bool granted = false;
    if (closed_unconsumed_) {
      nghttp2_session_consume_connection(this->session_, closed_unconsumed_);
      closed_unconsumed_ = 0;
      granted = true;
    }
    for (auto& [id, stream] : streams_) {
      if (!stream->unconsumed || stream->window_held) continue;
      nghttp2_session_consume(this->session_, id, stream->unconsumed);
      stream->unconsumed = 0;
      granted = true;
    }
    return granted;
  }

  bool open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers_cb);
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
    // With a budget, windows are given back by `grant`.
    if (budget_) nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&this->session_, callbacks, this->user_data(), option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    for (const auto& e : settings_)
      if (e.settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) max_streams_ = e.value;
    std::vector<nghttp2_settings_entry> settings = settings_;
    if (std::none_of(settings.begin(), settings.end(),
                     [](const auto& e) { return e.settings_id == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE; }))
      settings.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList});
    if (nghttp2_submit_settings(this->session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0)
      return false;
    if (connection_window_ > 65535)
      nghttp2_session_set_local_window_size(this->session_, NGHTTP2_FLAG_NONE, 0, connection_window_);
    return true;
  }

  // Passes on the requests that the received bytes completed and cancels the tasks of streams
  // they closed (neither inside the library's callbacks).
  void on_received() override {
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& stream : ready) on_request(stream);
    auto cancelled = std::move(cancelled_);
    cancelled_.clear();
    for (auto& stream : cancelled)
      if (stream->running) stream->cancel.emit(asio::cancellation_type::terminal);
    grant();
  }

  StreamPtr find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = self_of(user_data);
    // A stream counts until its answer is out and its task has ended: a client that resets its
    // streams does not start more tasks than it may have streams.
    if (self->max_streams_ && self->streams_.size() + self->orphans_ >= self->max_streams_) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_shared<ServerStream>();
    stream->id = frame->hd.stream_id;
    self->streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = self_of(user_data)->find(frame->hd.stream_id);
    if (!stream) return 0;
    // Past the bound the stream is reset and nothing more of its head is kept (the library goes
    // on decoding the block for the table's sake, without calling here for it).
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > self_of(user_data)->max_header_list()) {
      stream->fields.clear();
      stream->fields.shrink_to_fit();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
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
    auto stream = self->find(stream_id);
    if (!stream) {
      self->consume_now(stream_id, len);
      return 0;
    }
    const size_t before = stream->body.size();
    self->on_data(stream, std::string_view(reinterpret_cast<const char*>(data), len));
    const size_t after = stream->body.size();
    if (after < before) {
      // The body was let go (a refusal): nothing of it is held any more.
      self->release(*stream);
      self->consume_now(stream_id, stream->unconsumed + len);
      stream->unconsumed = 0;
      return 0;
    }
    const size_t kept = std::min(len, after - before);
    stream->held += kept;
    self->bodies_ += kept;
    if (self->budget_) stream->unconsumed += kept;
    self->consume_now(stream_id, len - kept);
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
    auto& stream = *it->second;
    const bool answered = error_code == NGHTTP2_NO_ERROR && stream.out_done;
    if (stream.running && !answered) self->cancelled_.push_back(it->second);
    // Its window goes back with the connection's next grant; its body when its task ends.
    self->closed_unconsumed_ += stream.unconsumed;
    stream.unconsumed = 0;
    stream.out.clear();
    stream.out_taken = 0;
    if (stream.running) {
      stream.orphaned = true;
      ++self->orphans_;
    } else {
      self->release(stream);
    }
    self->streams_.erase(it);
    self->on_stream_closed(stream_id);
    return 0;
  }

  // The bound this connection advertised.
  uint32_t max_header_list() const {
    for (const auto& e : settings_)
      if (e.settings_id == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) return e.value;
    return kMaxHeaderList;
  }

  std::vector<nghttp2_settings_entry> settings_;
  int32_t connection_window_ = 0;
  const size_t budget_;
  uint32_t max_streams_ = 0;  // 0: the library's bound alone
  std::shared_ptr<SharedHold> shared_;
  int64_t reported_ = 0;           // of what is held, added to `shared_`
  size_t bodies_ = 0;              // request bodies' bytes held
  size_t orphans_ = 0;             // tasks still running for closed streams
  size_t closed_unconsumed_ = 0;   // closed streams' bytes whose window is not given back yet
  std::map<int32_t, StreamPtr> streams_;
  std::vector<StreamPtr> ready_;
  std::vector<StreamPtr> cancelled_;
};

}  // namespace vornelith::http::h2
