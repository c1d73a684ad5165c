#pragma once
// One accepted TCP connection of the tool server, served to its end (HTTP/1.1 or HTTP/2). The
// connection code (connection.hpp) is compiled for the socket once, in connection.cpp, apart
// from the server's start-up.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace spdlog {
class logger;
}

namespace vornelith::mcp {

struct HandlerContext;

namespace connection {

std::shared_ptr<spdlog::logger> logger();
boost::asio::awaitable<void> serve_socket(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HandlerContext> ctx);

}  // namespace connection

}  // namespace vornelith::mcp
