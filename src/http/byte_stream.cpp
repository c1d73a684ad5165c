#include "http/byte_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vornelith::http {

void ByteStream::read_some(boost::asio::mutable_buffer into, Handler handler) {
  if (tls_) tls_->async_read_some(into, std::move(handler));
  else tcp_->async_read_some(into, std::move(handler));
}

void ByteStream::write_some(const WriteBuffers& from, Handler handler) {
  if (tls_) tls_->async_write_some(from, std::move(handler));
  else tcp_->async_write_some(from, std::move(handler));
}

void ByteStream::handshake(boost::asio::ssl::stream_base::handshake_type side, DoneHandler handler) {
  if (tls_) {
    tls_->async_handshake(side, std::move(handler));
    return;
  }
  boost::asio::post(tcp_->get_executor(), [handler = std::move(handler)]() mutable { handler(boost::system::error_code()); });
}

void ByteStream::teardown(boost::beast::role_type role, DoneHandler handler) {
  // Beast posts the end to the handler's executor, which an erased handler cannot name: the
  // socket's is the one the stream's operations complete on.
  auto done = boost::asio::bind_executor(socket().get_executor(), std::move(handler));
  if (tls_) boost::beast::async_teardown(role, *tls_, std::move(done));
  else boost::beast::websocket::async_teardown(role, *tcp_, std::move(done));
}

void ByteStream::teardown(boost::beast::role_type role, boost::system::error_code& ec) {
  if (tls_) boost::beast::teardown(role, *tls_, ec);
  else boost::beast::websocket::teardown(role, *tcp_, ec);
}

bool ByteStream::selected_h2() {
  if (!tls_) return false;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(tls_->native_handle(), &proto, &len);
  return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

}  // namespace vornelith::http
