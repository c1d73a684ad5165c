/*
 * Starts either side of the opening handshake on the Beast stream: each call returns without
 * waiting, and the handler moved into it later runs on the given executor.
 */
#include "http/web_socket.hpp"

#include <boost/asio/bind_executor.hpp>

#include "http/web_socket_impl.hpp"

namespace vornelith::http {

namespace asio = boost::asio;

void WebSocket::accept(const UpgradeRequest& request, const Executor& ex, DoneHandler handler) {
  impl_->ws.async_accept(request, asio::bind_executor(ex, std::move(handler)));
}
void WebSocket::handshake(const std::string& host, const std::string& target, const Executor& ex,
                          DoneHandler handler) {
  impl_->ws.async_handshake(host, target, asio::bind_executor(ex, std::move(handler)));
}

}  // namespace vornelith::http
