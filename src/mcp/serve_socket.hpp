#pragma once
// One accepted TCP connection of the tool server, served to its end (HTTP/1.1 or HTTP/2). The
// connection code (connection.hpp) is compiled for the socket once, in connection.cpp, apart
// from the server's start-up.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/client_deadline.hpp"
#include "common/connection_gate.hpp"

namespace spdlog {
class logger;
}

namespace vornelith::mcp {

struct HandlerContext;

namespace connection {

std::shared_ptr<spdlog::logger> logger();

using net::ConnectionEnd;

// `end`: how the listener's gate closes the connection; `ticket`: its place there (both none
// where a connection is served outside a listener, as in the benchmark).
boost::asio::awaitable<void> serve_socket(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HandlerContext> ctx,
                                          std::shared_ptr<ConnectionEnd> end = nullptr,
                                          std::shared_ptr<net::ConnectionGate::Ticket> ticket = nullptr);

}  // namespace connection

}  // namespace vornelith::mcp
