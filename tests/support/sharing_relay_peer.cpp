// The test relay's peer: one accepted connection, plain or TLS, over one stream type.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "http/web_socket.hpp"
#include "support/sharing_relay_impl.hpp"

namespace vornelith::testing {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::use_awaitable;

class PeerImpl final : public Peer {
 public:
  template <class... A>
  PeerImpl(SharingRelay::Impl* relay, A&&... stream)
      : relay_(relay), ws_(vornelith::http::ByteStream(std::forward<A>(stream)...)) {
    wake_ = std::make_unique<asio::steady_timer>(relay_->io);
    stall_wake_ = std::make_unique<asio::steady_timer>(relay_->io);
  }

  void start() override {
    auto self = std::static_pointer_cast<PeerImpl>(shared_from_this());
    asio::co_spawn(relay_->io, self->run(), asio::detached);
  }

  void drop() override {
    ended = true;
    beast::error_code ignored;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().socket().close(ignored);
    wake_->cancel();
    stall_wake_->cancel();
  }

 private:
  asio::awaitable<void> run() {
    auto self = std::static_pointer_cast<PeerImpl>(shared_from_this());
    beast::error_code ec;
    if (ws_.next_layer().tls()) {
      auto op = ws_.next_layer().async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
      co_await std::move(op);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto read_op = http::async_read(ws_.next_layer(), buffer, request, asio::redirect_error(use_awaitable, ec));
    co_await std::move(read_op);
    if (ec) co_return;
    std::string target(request.target());
    auto at = target.find("?room=");
    room = at == std::string::npos ? std::string() : target.substr(at + 6);
    auto accept_op = ws_.async_accept(request, asio::redirect_error(use_awaitable, ec));
    co_await std::move(accept_op);
    if (ec) co_return;
    asio::co_spawn(relay_->io, self->writer(), asio::detached);
    beast::flat_buffer frame;
    while (!ended) {
      while (stalled && !ended) {
        stall_wake_->expires_after(std::chrono::seconds(1));
        auto op = stall_wake_->async_wait(asio::redirect_error(use_awaitable, ec));
        co_await std::move(op);
      }
      if (ended) break;
      frame.clear();
      auto op = ws_.async_read(frame, asio::redirect_error(use_awaitable, ec));
      co_await std::move(op);
      if (ec) break;
      std::string data = beast::buffers_to_string(frame.data());
      if (ws_.got_text()) relay_->on_text(self, data);
      else relay_->on_binary(self, data);
    }
    ended = true;
    wake_->cancel();
    relay_->on_end(self);
  }

  asio::awaitable<void> writer() {
    auto self = std::static_pointer_cast<PeerImpl>(shared_from_this());
    beast::error_code ec;
    while (!ended) {
      if (queue_.empty()) {
        wake_->expires_after(std::chrono::seconds(1));
        auto op = wake_->async_wait(asio::redirect_error(use_awaitable, ec));
        co_await std::move(op);
        continue;
      }
      Outgoing message = std::move(queue_.front());
      queue_.pop_front();
      if (message.ping) {
        auto op = ws_.async_ping(asio::redirect_error(use_awaitable, ec));
        co_await std::move(op);
      } else if (message.close) {
        auto op = ws_.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
        co_await std::move(op);
      } else {
        ws_.text(message.text);
        auto op = ws_.async_write(asio::buffer(message.data), asio::redirect_error(use_awaitable, ec));
        co_await std::move(op);
      }
      if (ec) break;
    }
  }

  // Not owned: the relay's io_context owns the coroutines that own the peers, and destroys them
  // when the relay goes (a strong reference here made a cycle that was never freed).
  SharingRelay::Impl* relay_;
  vornelith::http::WebSocket ws_;
};

}  // namespace

std::shared_ptr<Peer> make_peer(SharingRelay::Impl* relay, tcp::socket socket, asio::ssl::context* ssl) {
  if (ssl) return std::make_shared<PeerImpl>(relay, std::move(socket), *ssl);
  return std::make_shared<PeerImpl>(relay, std::move(socket));
}

}  // namespace vornelith::testing
