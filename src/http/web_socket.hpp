#pragma once
// One WebSocket over a `ByteStream` (plain TCP or TLS), client or server, with Beast's stream and
// every one of its operations compiled once, in web_socket.cpp and web_socket_handshake.cpp. Its
// operations take any token but reach the stream through one type-erased handler each: a unit
// that held Beast's WebSocket compiled its read, write, handshake and close operations again for
// each handler type, about 0.6 GiB of compiler memory per unit. Without permessage-deflate (never
// offered).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "http/byte_stream.hpp"

namespace vornelith::http {

class WebSocket {
 public:
  using Handler = ByteStream::Handler;
  using DoneHandler = ByteStream::DoneHandler;
  using executor_type = ByteStream::executor_type;
  using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
  enum class ControlFrame { Ping, Pong, Close };
  using ControlCallback = std::function<void(ControlFrame, std::string_view payload)>;

  explicit WebSocket(ByteStream stream);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  ByteStream& next_layer();
  executor_type get_executor() { return next_layer().get_executor(); }

  // Beast's suggested time limits for the role (handshake, idle pings).
  void suggested_timeouts(boost::beast::role_type role);
  size_t read_message_max() const;
  void read_message_max(size_t limit);
  // The kind of the messages written from now on.
  void text(bool text);
  void binary(bool binary) { text(!binary); }
  // The last message read was text.
  bool got_text() const;
  void control_callback(ControlCallback callback);

  // The server's side of the upgrade `request` (read already); it must live until completion.
  template <class Token>
  auto async_accept(const UpgradeRequest& request, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, const UpgradeRequest* request) {
          Executor ex = executor_of(handler);
          accept(*request, ex, DoneHandler(std::move(handler)));
        },
        token, &request);
  }
  // The client's upgrade: `host` is the Host header, `target` the request target.
  template <class Token>
  auto async_handshake(std::string host, std::string target, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, std::string host, std::string target) {
          Executor ex = executor_of(handler);
          handshake(host, target, ex, DoneHandler(std::move(handler)));
        },
        token, std::move(host), std::move(target));
  }
  // One whole message appended to `buffer`.
  template <class Token>
  auto async_read(boost::beast::flat_buffer& buffer, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::beast::flat_buffer* buffer) {
          Executor ex = executor_of(handler);
          read(*buffer, ex, Handler(std::move(handler)));
        },
        token, &buffer);
  }
  // Up to `limit` more bytes of the current message appended to `buffer`; is_message_done() then
  // tells whether they ended it. For a reader that weighs a message while it arrives.
  template <class Token>
  auto async_read_some(boost::beast::flat_buffer& buffer, size_t limit, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::beast::flat_buffer* buffer, size_t limit) {
          Executor ex = executor_of(handler);
          read_some(*buffer, limit, ex, Handler(std::move(handler)));
        },
        token, &buffer, limit);
  }
  bool is_message_done() const;
  // One whole message; `data` must live until completion.
  template <class Token>
  auto async_write(boost::asio::const_buffer data, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::const_buffer data) {
          Executor ex = executor_of(handler);
          write(data, ex, Handler(std::move(handler)));
        },
        token, data);
  }
  // A part of a message, its last when `fin`.
  template <class Token>
  auto async_write_some(bool fin, boost::asio::const_buffer data, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, bool fin, boost::asio::const_buffer data) {
          Executor ex = executor_of(handler);
          write_some(fin, data, ex, Handler(std::move(handler)));
        },
        token, fin, data);
  }
  template <class Token>
  auto async_ping(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          Executor ex = executor_of(handler);
          ping(ex, DoneHandler(std::move(handler)));
        },
        token);
  }
  template <class Token>
  auto async_close(boost::beast::websocket::close_code code, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::beast::websocket::close_code code) {
          Executor ex = executor_of(handler);
          close(code, ex, DoneHandler(std::move(handler)));
        },
        token, code);
  }

 private:
  struct Impl;
  using Executor = boost::asio::any_io_executor;

  // Where the caller's handler runs. Beast posts to a handler's executor, which an erased handler
  // cannot name: the operations get it alongside, taken before the handler moves into its erasure.
  template <class H>
  Executor executor_of(const H& handler) {
    return boost::asio::get_associated_executor(handler, get_executor());
  }

  void accept(const UpgradeRequest& request, const Executor& ex, DoneHandler handler);
  void handshake(const std::string& host, const std::string& target, const Executor& ex, DoneHandler handler);
  void read(boost::beast::flat_buffer& buffer, const Executor& ex, Handler handler);
  void read_some(boost::beast::flat_buffer& buffer, size_t limit, const Executor& ex, Handler handler);
  void write(boost::asio::const_buffer data, const Executor& ex, Handler handler);
  void write_some(bool fin, boost::asio::const_buffer data, const Executor& ex, Handler handler);
  void ping(const Executor& ex, DoneHandler handler);
  void close(boost::beast::websocket::close_code code, const Executor& ex, DoneHandler handler);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vornelith::http
