#pragma once
// One byte stream that is either a plain TCP socket or TLS over one, so HTTP and WebSocket code is
// written and compiled once for both schemes. Its operations take any buffers and token but reach
// the sockets through one type-erased handler each (byte_stream.cpp): with the socket types in the
// callers' templates, every body, buffer, token and WebSocket operation compiled both sockets'
// operations again, and a unit holding a WebSocket over TLS took 2 GiB and more to compile.
//
// A `boost::beast::websocket::stream<ByteStream>` works as over a socket: the teardown and the
// close of the lowest layer are found here.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/container/static_vector.hpp>

namespace vornelith::http {

class ByteStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using Tls = boost::asio::ssl::stream<tcp::socket>;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // What one write_some sends: a sequence's first buffers (a partial write is a write_some's right).
  using WriteBuffers = boost::container::static_vector<boost::asio::const_buffer, 16>;

  explicit ByteStream(tcp::socket socket) : tcp_(std::move(socket)) {}
  ByteStream(tcp::socket socket, boost::asio::ssl::context& ctx)
      : tls_(std::make_unique<Tls>(std::move(socket), ctx)) {}

  executor_type get_executor() { return tls_ ? tls_->get_executor() : tcp_->get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      into = boost::asio::mutable_buffer(*it);
      if (into.size() > 0) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) { read_some(into, Handler(std::move(handler))); },
        token, into);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    WriteBuffers from;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (from.size() == from.capacity()) break;
      from.push_back(b);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, WriteBuffers from) { write_some(from, Handler(std::move(handler))); }, token,
        std::move(from));
  }
  // The TLS handshake (a plain stream has none and completes at once).
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type side, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::ssl::stream_base::handshake_type side) {
          handshake(side, DoneHandler(std::move(handler)));
        },
        token, side);
  }
  // A WebSocket's end of the stream: TLS close_notify when TLS, then the socket's own.
  template <class Token>
  auto async_teardown(boost::beast::role_type role, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::beast::role_type role) { teardown(role, DoneHandler(std::move(handler))); },
        token, role);
  }
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *tcp_; }
  Tls* tls() { return tls_.get(); }

  // The TLS handshake agreed on "h2".
  bool selected_h2();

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
  void read_some(boost::asio::mutable_buffer into, Handler handler);
  void write_some(const WriteBuffers& from, Handler handler);
  void handshake(boost::asio::ssl::stream_base::handshake_type side, DoneHandler handler);
  void teardown(boost::beast::role_type role, DoneHandler handler);

  std::optional<tcp::socket> tcp_;
  std::unique_ptr<Tls> tls_;
};

// Found by Beast's WebSocket stream (argument-dependent lookup) for its lowest layer.
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}

inline void teardown(boost::beast::role_type role, ByteStream& stream, boost::system::error_code& ec) {
  stream.teardown(role, ec);
}

}  // namespace vornelith::http
