#include "http/web_socket.hpp"

#include <boost/asio/bind_executor.hpp>

#include "http/web_socket_impl.hpp"

namespace vornelith::http {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

WebSocket::WebSocket(ByteStream stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}
WebSocket::~WebSocket() = default;

ByteStream& WebSocket::next_layer() { return impl_->ws.next_layer(); }

void WebSocket::suggested_timeouts(boost::beast::role_type role) {
  impl_->ws.set_option(websocket::stream_base::timeout::suggested(role));
}
size_t WebSocket::read_message_max() const { return impl_->ws.read_message_max(); }
void WebSocket::read_message_max(size_t limit) { impl_->ws.read_message_max(limit); }
void WebSocket::text(bool text) { impl_->ws.text(text); }
bool WebSocket::got_text() const { return impl_->ws.got_text(); }

void WebSocket::control_callback(ControlCallback callback) {
  impl_->ws.control_callback([callback = std::move(callback)](websocket::frame_type kind, boost::beast::string_view payload) {
    const ControlFrame frame = kind == websocket::frame_type::ping   ? ControlFrame::Ping
                               : kind == websocket::frame_type::pong ? ControlFrame::Pong
                                                                     : ControlFrame::Close;
    callback(frame, std::string_view(payload.data(), payload.size()));
  });
}

void WebSocket::read(boost::beast::flat_buffer& buffer, const Executor& ex, Handler handler) {
  impl_->ws.async_read(buffer, asio::bind_executor(ex, std::move(handler)));
}
void WebSocket::read_some(boost::beast::flat_buffer& buffer, size_t limit, const Executor& ex, Handler handler) {
  impl_->ws.async_read_some(buffer, limit, asio::bind_executor(ex, std::move(handler)));
}
bool WebSocket::is_message_done() const { return impl_->ws.is_message_done(); }
void WebSocket::write(asio::const_buffer data, const Executor& ex, Handler handler) {
  impl_->ws.async_write(data, asio::bind_executor(ex, std::move(handler)));
}
void WebSocket::write_some(bool fin, asio::const_buffer data, const Executor& ex, Handler handler) {
  impl_->ws.async_write_some(fin, data, asio::bind_executor(ex, std::move(handler)));
}
void WebSocket::ping(const Executor& ex, DoneHandler handler) {
  impl_->ws.async_ping({}, asio::bind_executor(ex, std::move(handler)));
}
void WebSocket::close(websocket::close_code code, const Executor& ex, DoneHandler handler) {
  impl_->ws.async_close(code, asio::bind_executor(ex, std::move(handler)));
}

}  // namespace vornelith::http
