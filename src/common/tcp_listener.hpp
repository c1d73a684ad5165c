#pragma once
// A listening TCP socket on the runtime: bound once, accepting until closed, each accepted
// connection handed to the server's own handler on a strand of its own. Shared by the servers
// that listen on loopback or the network (tool server, web remote).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "common/log.hpp"

namespace vornelith::net {

// The pause after failed accepts (no descriptor left, or any other error): a delay that doubles
// with each failure in a row, from `kFirstRetry` up to `kLastRetry`, and one log line when a burst
// starts ("{service} accept error: {why}", warning) and one when it ends ("{service} accepting
// again after {n} failed accepts", info), never one per try: a listener that cannot accept must
// neither spin nor fill the disk with its log. Not thread-safe: one per accept loop.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstRetry{10};
  static constexpr std::chrono::milliseconds kLastRetry{1000};

  AcceptBackoff(std::shared_ptr<spdlog::logger> logger, std::string service)
      : logger_(std::move(logger)), service_(std::move(service)) {}
  // An accept failed: how long to wait before the next one.
  std::chrono::milliseconds failed(const boost::system::error_code& ec);
  // An accept succeeded.
  void succeeded();
  uint64_t failures_in_a_row() const { return failures_.load(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::string service_;
  std::chrono::milliseconds delay_{0};
  std::atomic<uint64_t> failures_{0};
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;

  // `service` names the server in its log lines: AcceptBackoff's, and `closing_line` (info) when
  // it stops listening.
  TcpListener(boost::asio::io_context& io, std::shared_ptr<spdlog::logger> logger, std::string service,
              std::string closing_line, OnAccept on_accept);

  // Opens, binds (address reuse on) and listens; on failure the socket is closed again and the
  // cause returned.
  boost::system::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
  uint16_t port() const { return port_; }

  // Starts accepting; a failed accept pauses accepting as AcceptBackoff says.
  void accept();
  // Accepts that failed in a row (read by tests).
  uint64_t failures_in_a_row() const { return backoff_.failures_in_a_row(); }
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
  boost::asio::steady_timer retry_;
  AcceptBackoff backoff_;
  uint16_t port_ = 0;
};

}  // namespace vornelith::net
