/*
 * Keeps one accept outstanding at a time on a TCP socket and passes each connection to a callback,
 * pausing after failures. Completed accepts and expired retry waits run on one strand, where each
 * either starts the next accept or arms the retry timer. The listener must be held by a
 * shared_ptr, since pending handlers keep it alive, and bind must succeed before accepting starts.
 */
#include "common/tcp_listener.hpp"

#include <future>

#include <boost/asio/dispatch.hpp>

namespace vornelith::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::chrono::milliseconds AcceptBackoff::failed(const boost::system::error_code& ec) {
  if (failures_.fetch_add(1) == 0) logger_->warn("{} accept error: {}", service_, ec.message());
  // Failures in a row give 10, 20, 40 ... 640 ms, then 1000, as 1280 is capped.
  delay_ = delay_.count() == 0 ? kFirstRetry : std::min(delay_ * 2, kLastRetry);
  return delay_;
}

void AcceptBackoff::succeeded() {
  if (uint64_t failed = failures_.exchange(0)) {
    logger_->info("{} accepting again after {} failed accepts", service_, failed);
    delay_ = std::chrono::milliseconds(0);
  }
}

TcpListener::TcpListener(asio::io_context& io, std::shared_ptr<spdlog::logger> logger, std::string service,
                         std::string closing_line, OnAccept on_accept)
    : io_(io),
      strand_(asio::make_strand(io)),
      acceptor_(strand_),
      logger_(std::move(logger)),
      service_(std::move(service)),
      closing_line_(std::move(closing_line)),
      on_accept_(std::move(on_accept)),
      retry_(strand_),
      backoff_(logger_, service_) {}

boost::system::error_code TcpListener::bind(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return ec;
  }
  // Read back from the socket, because binding to port 0 lets the system choose one.
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void TcpListener::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                              tcp::socket socket) {
    self->on_accept(ec, std::move(socket));
  });
}

void TcpListener::close() {
  std::promise<void> done;
  auto closed = done.get_future();
  // Dispatch runs the closing inline when the caller is already on the strand, so closing from the
  // accept callback does not wait for itself.
  asio::dispatch(strand_, [self = shared_from_this(), &done] {
    self->close_now();
    done.set_value();
  });
  // When the runtime no longer runs (shut down at exit), nobody else touches the acceptor.
  while (closed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (io_.stopped()) {
      close_now();
      return;
    }
  }
}

void TcpListener::on_accept(boost::system::error_code ec, tcp::socket socket) {
  // Closing completes the pending accept with an error; leaving here keeps that from being logged
  // and retried as a failure.
  if (!acceptor_.is_open()) return;
  if (ec) {
    retry_.expires_after(backoff_.failed(ec));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      // A wait that expired just before the cancel reports no error, hence the second check.
      if (!wait_ec && self->acceptor_.is_open()) self->accept();
    });
    return;
  }
  backoff_.succeeded();
  on_accept_(std::move(socket));
  accept();
}

void TcpListener::close_now() {
  if (!acceptor_.is_open()) return;
  logger_->info("{}", closing_line_);
  boost::system::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

}  // namespace vornelith::net
