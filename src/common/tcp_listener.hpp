#pragma once
// A listening TCP socket on the runtime: bound once, accepting until closed, each accepted
// connection handed to the server's own handler on a strand of its own. Shared by the servers
// that listen on loopback or the network (tool server, web remote).

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "common/log.hpp"

namespace vornelith::net {

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;

  // `service` names the server in its two log lines: "{service} accept error: {why}" (warning)
  // and `closing_line` (info) when it stops listening.
  TcpListener(boost::asio::io_context& io, std::shared_ptr<spdlog::logger> logger, std::string service,
              std::string closing_line, OnAccept on_accept);

  // Opens, binds (address reuse on) and listens; on failure the socket is closed again and the
  // cause returned.
  boost::system::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
  uint16_t port() const { return port_; }

  // Starts accepting; an accept error is logged and accepting goes on.
  void accept();
  // Closes the listening socket and returns once it is closed (at once when the runtime no longer
  // runs). Connections already accepted live on.
  void close();

 private:
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void close_now();

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<spdlog::logger> logger_;
  std::string service_;
  std::string closing_line_;
  OnAccept on_accept_;
  uint16_t port_ = 0;
};

}  // namespace vornelith::net
