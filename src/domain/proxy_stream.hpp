#pragma once
// One byte stream that is either a plain TCP socket or TLS over one, so the proxy's HTTP code is
// written once for both sides (browser and development server) and both schemes.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace vornelith::domain::proxy_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class AnyStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit AnyStream(tcp::socket socket) : tcp_(std::move(socket)) {}
  AnyStream(tcp::socket socket, asio::ssl::context& ctx)
      : tls_(std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), ctx)) {}

  executor_type get_executor() { return tls_ ? tls_->get_executor() : tcp_->get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return tcp_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return tcp_->async_write_some(buffers, std::forward<Token>(token));
  }

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *tcp_; }
  asio::ssl::stream<tcp::socket>* tls() { return tls_.get(); }

  // Ends our sending side: a TLS close_notify is not awaited, the TCP side is shut for sending.
  void shutdown_send() {
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() {
    boost::system::error_code ec;
    socket().close(ec);
  }

 private:
  std::optional<tcp::socket> tcp_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

}  // namespace vornelith::domain::proxy_detail
