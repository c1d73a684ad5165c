#pragma once
// One byte stream that is either a plain TCP socket or TLS over one, so the proxy's HTTP code is
// written once for both sides (browser and development server) and both schemes; and the ALPN
// both sides speak.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace vornelith::local_domains::proxy_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// "h2" then "http/1.1", in ALPN's wire form.
inline constexpr unsigned char kAlpnH2Http1[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A server's ALPN choice: our preference decides among what the client offers.
inline int select_h2_first(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                           unsigned int in_len, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, kAlpnH2Http1, sizeof kAlpnH2Http1, in, in_len) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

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

  // The TLS handshake agreed on "h2".
  bool selected_h2() {
    if (!tls_) return false;
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &proto, &len);
    return len == 2 && proto[0] == 'h' && proto[1] == '2';
  }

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

}  // namespace vornelith::local_domains::proxy_detail
