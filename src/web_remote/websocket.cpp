#include "web_remote/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "events/events.hpp"
#include "http/byte_stream.hpp"
#include "http/web_socket.hpp"
#include "web_remote/server.hpp"

namespace vornelith::web_remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using codec::Json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("vornelith::web_remote::websocket");
  return l;
}

constexpr std::string_view kAuthOk = R"({"type":"auth","status":"ok"})";
constexpr std::string_view kAuthFailed = R"({"type":"auth","status":"failed"})";
constexpr std::string_view kDisplaced =
    R"({"event":"web_remote:disconnected","payload":{"reason":"Another client connected"}})";

// The auth message is a few dozen bytes; a peer that has not proved who it is gets no more
// room than this for its messages.
constexpr size_t kAuthMessageMax = 64 * 1024;
// How much of a message one read takes at most.
constexpr size_t kReadPart = 1024 * 1024;
// Events move into the outgoing queue while it holds less than this (and fewer messages than its
// capacity): a terminal's output event is a few hundred kilobytes, and an answer queued behind
// them waits for no more than this to be written.
constexpr size_t kOutboxEventBytes = 4u << 20;

// Never reused during the process, also across server restarts; refused connections take none.
std::atomic<uint64_t> g_next_connection_id{1};

std::string response_text(uint64_t id, DispatchOutcome outcome) {
  Json r = Json::object();
  r["id"] = id;
  if (auto* value = std::get_if<Json>(&outcome)) r["result"] = std::move(*value);
  else r["error"] = std::get<std::string>(outcome);
  return codec::dump(r);
}

}  // namespace

void warn_handshake(ServerContext& ctx, std::string_view line) {
  uint64_t left_out = 0;
  if (!ctx.handshake_log.take(left_out)) return;
  if (left_out)
    logger()->warn("{} ({} more such lines left out)", line, left_out);
  else
    logger()->warn("{}", line);
}

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(vornelith::http::ByteStream&& stream, std::shared_ptr<ServerContext> ctx, std::string peer,
               std::shared_ptr<net::ConnectionGate::Ticket> ticket)
      : ws_(std::move(stream)),
        exec_(ws_.get_executor()),
        ctx_(std::move(ctx)),
        peer_(std::move(peer)),
        auth_timer_(exec_),
        throttle_timer_(exec_),
        ticket_(std::move(ticket)) {}

  void start(http::request<http::string_body>&& request) {
    request_ = std::move(request);
    // Until its first message authenticates it, the connection may be closed to make room.
    if (ticket_) {
      ticket_->set_close([exec = exec_, weak = weak_from_this()] {
        asio::post(exec, [weak] {
          if (auto self = weak.lock()) self->ws_.next_layer().close();
        });
      });
    }
    ws_.suggested_timeouts(beast::role_type::server);
    ws_.read_message_max(kAuthMessageMax);
    ws_.async_accept(request_, Then{shared_from_this(), &WsConnection::on_accept});
  }

  // From another connection that takes this one's place: offered without waiting, dropped when
  // there is no room. The connection stays open until its browser closes it.
  void offer_displacement() {
    asio::post(exec_, [self = shared_from_this()] {
      if (self->closed_ || self->write_failed_ || self->outbox_.size() >= self->ctx_->outbox_capacity) return;
      self->push_out(std::string(kDisplaced));
      self->write_next();
    });
  }

 private:
  enum class Phase { kHandshake, kAuth, kDeciding, kOpen, kEnded };

  // The one completion type of every WebSocket operation, whatever the connection does next.
  struct Then {
    std::shared_ptr<WsConnection> self;
    void (WsConnection::*next)(beast::error_code);
    void operator()(beast::error_code ec, size_t = 0) const { ((*self).*next)(ec); }
  };

  // ----- handshake and authentication ---------------------------------------------------------

  void on_accept(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::condition::handshake_failed) warn_handshake(*ctx_, "WebSocket handshake failed: " + ec.message());
      else warn_handshake(*ctx_, "WebSocket upgrade failed: " + ec.message());
      return;
    }
    phase_ = Phase::kAuth;
    auth_timer_.expires_after(ctx_->auth_timeout);
    auth_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->phase_ == Phase::kAuth) self->refuse();
    });
    read_auth();
  }

  void read_auth() {
    ws_.async_read(rbuf_, Then{shared_from_this(), &WsConnection::on_auth_read});
  }

  void on_auth_read(beast::error_code ec) {
    if (phase_ != Phase::kAuth) return;  // already decided (time-out)
    if (ec) return refuse();
    if (!ws_.got_text()) {  // binary frames do not count; control frames never surface here
      rbuf_.consume(rbuf_.size());
      return read_auth();
    }
    std::string text = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    // The message came in time; a peer that has been guessing waits for its answer.
    phase_ = Phase::kDeciding;
    auth_timer_.cancel();
    auto wait = ctx_->throttle.reserve(peer_);
    if (wait > decltype(wait)::zero()) {
      throttle_timer_.expires_after(wait);
      throttle_timer_.async_wait(
          [self = shared_from_this(), text = std::move(text)](beast::error_code) { self->decide(text); });
      return;
    }
    decide(text);
  }

  void decide(const std::string& text) {
    if (!auth_message_accepted(text, ctx_->session_token)) {
      ctx_->throttle.record_failure(peer_);
      return refuse();
    }
    ctx_->throttle.record_success(peer_);
    if (ticket_ && !ticket_->authenticated(std::string(kWebRemoteClient))) return refuse();
    open();
  }

  void refuse() {
    phase_ = Phase::kEnded;
    auth_timer_.cancel();
    warn_handshake(*ctx_, "WebSocket auth failed");
    ws_.text(true);
    ws_.async_write(asio::buffer(kAuthFailed), Then{shared_from_this(), &WsConnection::close_refused});
  }

  void close_refused(beast::error_code) {
    ws_.async_close(websocket::close_code::none, Then{shared_from_this(), &WsConnection::closed});
  }

  void closed(beast::error_code) {}

  // ----- the current client -------------------------------------------------------------------

  void open() {
    phase_ = Phase::kOpen;
    // Weighed by the reader itself: the library's limit would end the connection.
    ws_.read_message_max(0);
    id_ = g_next_connection_id.fetch_add(1);
    auto& slots = *ctx_->app.web_remote;
    {
      std::lock_guard lock(slots.client_mutex);
      if (slots.client)
        if (auto previous = slots.client->second.lock()) previous->offer_displacement();
      slots.client.emplace(id_, weak_from_this());
    }
    logger()->info("WebSocket client {} connected (previous client displaced if any)", id_);
    // Subscribed before the browser hears "ok", so nothing it causes afterwards is missed.
    receiver_ = ctx_->app.events->channel().subscribe();
    receiver_->set_notify([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->schedule_forward();
    });
    push_out(std::string(kAuthOk));
    write_next();
    schedule_forward();
    read_next();
  }

  void read_next() {
    if (phase_ != Phase::kOpen) return;
    if (!waiting_.empty()) {
      read_paused_ = true;  // resumed by the writer once the answers have room
      return;
    }
    read_part();
  }

  void read_part() {
    ws_.async_read_some(rbuf_, kReadPart, Then{shared_from_this(), &WsConnection::on_read});
  }

  // A message is read part by part. One that grows over the limit is read on to its end and
  // thrown away, its id taken from its first bytes, and answered with an error.
  void on_read(beast::error_code ec) {
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::eof) logger()->debug("WebSocket read error: {}", ec.message());
      return teardown();
    }
    if (oversized_) {
      rbuf_.consume(rbuf_.size());
    } else if (rbuf_.size() > ctx_->request_message_max) {
      const auto head = static_cast<const char*>(rbuf_.data().data());
      oversized_ = ws_.got_text() ? request_id_of_prefix(std::string_view(head, std::min<size_t>(rbuf_.size(), 4096)))
                                        .value_or(0)
                                  : 0;
      oversized_binary_ = !ws_.got_text();
      release_buffer();
    }
    if (!ws_.is_message_done()) return read_part();
    if (oversized_) {
      const uint64_t id = *oversized_;
      const bool binary = oversized_binary_;
      oversized_.reset();
      logger()->warn("WebSocket client {} sent a message over {} bytes; refused", id_, ctx_->request_message_max);
      if (!binary) answer(response_text(id, too_large_text()));
    } else if (ws_.got_text()) {
      handle_request(std::string_view(static_cast<const char*>(rbuf_.data().data()), rbuf_.size()));
    }
    release_buffer();
    read_next();
  }

  std::string too_large_text() const {
    const size_t max = ctx_->request_message_max;
    return max % (1024 * 1024) == 0
               ? fmt::format("Request too large: the web remote takes requests of at most {} MiB", max / (1024 * 1024))
               : fmt::format("Request too large: the web remote takes requests of at most {} bytes", max);
  }

  // A large message's room is given back at once, not kept for the next one.
  void release_buffer() {
    rbuf_.consume(rbuf_.size());
    if (rbuf_.capacity() > kReadPart) rbuf_.shrink_to_fit();
  }

  void handle_request(std::string_view text) {
    WsRequest request;
    try {
      request = parse_ws_request(text);
    } catch (const codec::DecodeError& e) {
      return answer(response_text(0, std::string("Invalid request: ") + e.what()));
    }
    // Each request runs on its own; a slow command holds up neither the others nor the reader.
    auto runtime = ctx_->app.runtime.lock();
    if (!runtime) return;  // the program is shutting down
    asio::post(runtime->blocking(), [self = shared_from_this(), request = std::move(request)]() mutable {
      state::AppState app = self->ctx_->app;
      DispatchOutcome outcome;
      try {
        outcome = self->ctx_->dispatch(app, request.command, std::move(request.params));
      } catch (...) {
        outcome = to_error(std::current_exception()).display();
      }
      auto text = response_text(request.id, std::move(outcome));
      asio::post(self->exec_, [self, text = std::move(text)]() mutable { self->answer(std::move(text)); });
    });
  }

  // Answers wait for room in the queue; the reader pauses meanwhile.
  void answer(std::string text) {
    if (closed_ || write_failed_) return;
    if (waiting_.empty() && outbox_.size() < ctx_->outbox_capacity) {
      push_out(std::move(text));
      write_next();
    } else {
      waiting_.push_back(std::move(text));
    }
  }

  // ----- events ---------------------------------------------------------------------------

  void schedule_forward() {
    if (!forward_scheduled_.exchange(true))
      asio::post(exec_, [self = shared_from_this()] { self->forward_events(); });
  }

  // Moves events from the channel into the outgoing queue while it has room; the rest wait in
  // the channel (which keeps the newest 1024) until the writer makes room.
  void forward_events() {
    forward_scheduled_ = false;
    if (!receiver_) return;
    if (closed_ || write_failed_) {
      receiver_.reset();
      return;
    }
    if (auto lagged = receiver_->take_lagged()) {
      logger()->debug("WebSocket event forwarder lagged by {} events", lagged);
      // A browser that reads more slowly than events come (a terminal printing at full speed)
      // loses the oldest and stays, its answers with it. One that stopped reading would
      // otherwise miss events while its socket looks alive; closing it makes the interface
      // reconnect and refetch.
      if (writing_ && std::chrono::steady_clock::now() - write_began_ >= ctx_->stall_limit) {
        logger()->warn("WebSocket client {} is not keeping up ({} messages waiting); closing it", id_,
                       outbox_.size());
        closed_ = true;
        receiver_.reset();
        outbox_.clear();
        outbox_bytes_ = 0;
        waiting_.clear();
        ws_.next_layer().close();  // the reader then ends and tears down
        return;
      }
    }
    while (outbox_.size() < ctx_->outbox_capacity && outbox_bytes_ < kOutboxEventBytes) {
      auto item = receiver_->try_recv();
      if (!item) return;
      Json payload = Json::parse(item->payload_json, nullptr, false);
      if (payload.is_discarded()) continue;
      Json msg = Json::object();
      msg["event"] = item->name;
      msg["payload"] = std::move(payload);
      push_out(codec::dump(msg));
      write_next();
    }
  }

  // ----- writer ---------------------------------------------------------------------------

  void push_out(std::string text) {
    outbox_bytes_ += text.size();
    outbox_.push_back(std::move(text));
  }

  void write_next() {
    if (writing_ || outbox_.empty() || closed_ || write_failed_) return;
    writing_ = true;
    write_began_ = std::chrono::steady_clock::now();
    current_ = std::move(outbox_.front());
    outbox_.pop_front();
    outbox_bytes_ -= current_.size();
    while (!waiting_.empty() && outbox_.size() < ctx_->outbox_capacity) {
      push_out(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    if (read_paused_ && waiting_.empty()) {
      read_paused_ = false;
      read_next();
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(current_), Then{shared_from_this(), &WsConnection::on_written});
  }

  void on_written(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      // The reader notices the end of the stream; until then answers are dropped.
      write_failed_ = true;
      outbox_.clear();
      outbox_bytes_ = 0;
      waiting_.clear();
      if (read_paused_) {
        read_paused_ = false;
        read_next();
      }
      return;
    }
    write_next();
    forward_events();  // events that waited for room
  }

  // ----- end ------------------------------------------------------------------------------

  void teardown() {
    if (phase_ == Phase::kEnded) return;
    phase_ = Phase::kEnded;
    {
      auto& slots = *ctx_->app.web_remote;
      std::lock_guard lock(slots.client_mutex);
      if (slots.client && slots.client->first == id_) slots.client.reset();
    }
    closed_ = true;
    receiver_.reset();
    outbox_.clear();
    outbox_bytes_ = 0;
    waiting_.clear();
    logger()->info("WebSocket client {} disconnected", id_);
    ws_.next_layer().close();
  }

  // Over the socket itself: Beast's timed stream under a WebSocket compiled its operations again.
  vornelith::http::WebSocket ws_;
  vornelith::http::ByteStream::executor_type exec_;
  std::shared_ptr<ServerContext> ctx_;
  std::string peer_;
  http::request<http::string_body> request_;
  asio::steady_timer auth_timer_;
  asio::steady_timer throttle_timer_;
  beast::flat_buffer rbuf_;
  std::optional<uint64_t> oversized_;  // the id of the message being thrown away (0: unknown)
  bool oversized_binary_ = false;
  Phase phase_ = Phase::kHandshake;
  uint64_t id_ = 0;
  std::shared_ptr<events::Receiver> receiver_;
  std::atomic<bool> forward_scheduled_{false};
  std::deque<std::string> outbox_;   // bounded by ctx_->outbox_capacity (events also by kOutboxEventBytes)
  size_t outbox_bytes_ = 0;          // of the messages in outbox_
  std::deque<std::string> waiting_;  // answers waiting for room in the outbox
  std::string current_;              // the message being written
  bool writing_ = false;
  std::chrono::steady_clock::time_point write_began_;  // of the write in progress
  bool read_paused_ = false;
  bool closed_ = false;
  bool write_failed_ = false;
  std::shared_ptr<net::ConnectionGate::Ticket> ticket_;
};

void start_ws_connection(vornelith::http::ByteStream&& stream, http::request<http::string_body>&& request,
                         std::shared_ptr<ServerContext> ctx, std::string peer,
                         std::shared_ptr<net::ConnectionGate::Ticket> ticket) {
  auto connection =
      std::make_shared<WsConnection>(std::move(stream), std::move(ctx), std::move(peer), std::move(ticket));
  connection->start(std::move(request));
}

}  // namespace vornelith::web_remote
