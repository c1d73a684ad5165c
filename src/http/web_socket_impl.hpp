#pragma once
// The Beast stream behind a WebSocket, for its two units: web_socket.cpp (messages, pings, the
// close) and web_socket_handshake.cpp (the opening handshakes, which bring Beast's HTTP parser and
// serializer along). In one unit they took 0.94 GiB of compiler memory.

#include <boost/beast/websocket/stream.hpp>

#include "http/web_socket.hpp"

namespace vornelith::http {

struct WebSocket::Impl {
  explicit Impl(ByteStream stream) : ws(std::move(stream)) {}
  boost::beast::websocket::stream<ByteStream, false> ws;
};

}  // namespace vornelith::http
