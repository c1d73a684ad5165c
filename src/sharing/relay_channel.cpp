#include "sharing/relay_channel.hpp"

#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "http/web_socket.hpp"

namespace vornelith::sharing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Incoming = RelayLink::Incoming;

bool stream_ended(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout;
}

class WsChannel final : public RelayChannel {
 public:
  WsChannel(Executor executor, const LinkFlags& flags, const RelayConfig& config, bool tls)
      : executor_(std::move(executor)), flags_(flags), ca_file_(config.ca_file), tls_(tls) {}

  asio::awaitable<void> open(const ParsedRelayUrl& url, const Endpoints& endpoints) override {
    beast::error_code ec;
    if (tls_) {
      ssl_.set_verify_mode(asio::ssl::verify_peer);
      if (ca_file_) {
        ssl_.load_verify_file(ca_file_->string(), ec);
        if (ec) throw LinkError("cannot read the relay's certificate authority: " + ec.message());
      } else {
        ssl_.set_default_verify_paths(ec);
      }
      ws_.emplace(http::ByteStream(tcp::socket(executor_), ssl_));
    } else {
      ws_.emplace(http::ByteStream(tcp::socket(executor_)));
    }
    http::ByteStream& stream = ws_->next_layer();
    // The connection and the TLS handshake get 30 seconds; the WebSocket handshake has its own limit.
    bool timed_out = false;
    asio::steady_timer limit(executor_, std::chrono::seconds(30));
    limit.async_wait([this, &timed_out](const beast::error_code& ec) {
      if (ec) return;
      timed_out = true;
      close_now();
    });
    auto connect_op = asio::async_connect(stream.socket(), endpoints, asio::redirect_error(use_awaitable, ec));
    co_await std::move(connect_op);
    if (!ec && tls_) {
      auto* tls = stream.tls();
      if (!SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str()))
        throw LinkError("cannot set the relay's server name");
      tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto tls_op = stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
      co_await std::move(tls_op);
    }
    limit.cancel();
    if (timed_out) throw LinkError(beast::error_code(beast::error::timeout).message());
    if (ec) throw LinkError(ec.message());
    ws_->suggested_timeouts(beast::role_type::client);
    auto hs = ws_->async_handshake(url.host + ":" + url.port, url.target, asio::redirect_error(use_awaitable, ec));
    co_await std::move(hs);
    if (ec) throw LinkError(ec.message());
    if (tls_) ws_->binary(true);
    watch_control();
  }

  asio::awaitable<Incoming> read(bool stop_on_control) override {
    stop_on_control_ = stop_on_control;
    beast::error_code ec;
    buffer_.clear();
    control_seen_ = false;
    close_seen_ = false;
    auto op = ws_->async_read(buffer_, asio::redirect_error(use_awaitable, ec));
    co_await std::move(op);
    if (close_seen_) co_return Incoming{Incoming::Close, {}};
    if (control_seen_) co_return Incoming{Incoming::Control, {}};
    if (ec == websocket::error::closed) co_return Incoming{Incoming::Close, {}};
    if (ec) {
      if (flags_.cancelled || flags_.timed_out || stream_ended(ec)) co_return Incoming{Incoming::End, {}};
      throw LinkError(ec.message());
    }
    Incoming in{ws_->got_text() ? Incoming::Text : Incoming::Binary, beast::buffers_to_string(buffer_.data())};
    buffer_.clear();
    co_return in;
  }

  asio::awaitable<void> write(const WsMessage& message) override {
    beast::error_code ec;
    ws_->text(message.text);
    auto op = ws_->async_write(asio::buffer(message.data), asio::redirect_error(use_awaitable, ec));
    co_await std::move(op);
    if (ec) throw LinkError(ec.message());
  }

  asio::awaitable<void> ping() override {
    beast::error_code ec;
    auto op = ws_->async_ping(asio::redirect_error(use_awaitable, ec));
    co_await std::move(op);
    if (ec) throw LinkError(ec.message());
  }

  void close_now() override {
    if (!ws_) return;
    beast::error_code ignored;
    ws_->next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_->next_layer().socket().close(ignored);
  }

 private:
  void watch_control() {
    ws_->control_callback([this](http::WebSocket::ControlFrame kind, std::string_view) {
      // While a reply is awaited any control frame is the answer; a close need not wait for the
      // closing handshake to finish.
      if (stop_on_control_) {
        if (kind == http::WebSocket::ControlFrame::Close) close_seen_ = true;
        else control_seen_ = true;
        // The connection is of no further use: a reply that is not text fails the wait, and
        // the frame's own handling (the pong, the closing handshake) must not hold it.
        asio::post(executor_, [this] { close_now(); });
      }
    });
  }

  Executor executor_;
  const LinkFlags& flags_;
  std::optional<std::filesystem::path> ca_file_;
  bool tls_;
  asio::ssl::context ssl_{asio::ssl::context::tls_client};  // before the stream, which holds it
  std::optional<http::WebSocket> ws_;
  beast::flat_buffer buffer_;
  bool stop_on_control_ = false;
  bool control_seen_ = false;
  bool close_seen_ = false;
};

}  // namespace

std::unique_ptr<RelayChannel> make_channel(RelayChannel::Executor executor, const LinkFlags& flags,
                                           const RelayConfig& config, bool tls) {
  return std::make_unique<WsChannel>(std::move(executor), flags, config, tls);
}

}  // namespace vornelith::sharing
