#include "web_remote/client.hpp"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/hash.hpp"
#include "http/web_socket.hpp"

namespace vornelith::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kLimit = std::chrono::seconds(10);
}

std::string basic_header(const std::string& user, const std::string& password) {
  return "Basic " + base64_encode(user + ":" + password);
}

struct HttpConnection::State {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(uint16_t port) : s_(std::make_unique<State>()) {
  s_->stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

HttpResponse HttpConnection::send(const HttpRequestSpec& spec) {
  http::request<http::string_body> req{spec.method, spec.target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(true);
  if (spec.basic) req.set(http::field::authorization, basic_header(spec.basic->first, spec.basic->second));
  for (const auto& [k, v] : spec.headers) req.set(k, v);
  req.prepare_payload();

  beast::error_code ec;
  bool done = false;
  s_->stream.expires_after(kLimit);
  http::async_write(s_->stream, req, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  s_->io.restart();
  s_->io.run();
  if (!done || ec) throw std::runtime_error("HTTP write failed: " + ec.message());

  http::response_parser<http::string_body> parser;
  if (spec.method == http::verb::head) parser.skip(true);
  done = false;
  s_->stream.expires_after(kLimit);
  http::async_read(s_->stream, s_->buffer, parser, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  s_->io.restart();
  s_->io.run();
  if (!done || ec) throw std::runtime_error("HTTP read failed: " + ec.message());
  return parser.release();
}

HttpResponse http_request(uint16_t port, const HttpRequestSpec& spec) {
  HttpConnection c(port);
  return c.send(spec);
}

HttpConnection::~HttpConnection() = default;

struct WsClient::State {
  asio::io_context io;
  vornelith::http::WebSocket ws{vornelith::http::ByteStream(tcp::socket(io))};
  beast::flat_buffer buffer;
};

WsClient::WsClient(uint16_t port, std::optional<int> receive_buffer) : s_(std::make_unique<State>()) {
  auto& socket = s_->ws.next_layer().socket();
  socket.open(tcp::v4());
  if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  bool done = false;
  beast::error_code ec;
  s_->ws.async_handshake("127.0.0.1", "/ws", [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  ec = run(kLimit, done);
  if (ec) throw std::runtime_error("WebSocket handshake failed: " + ec.message());
}

beast::error_code WsClient::run(std::chrono::milliseconds limit, bool& done, bool cancel_on_timeout) {
  s_->io.restart();
  // Until this operation is done: a poll's read may stay pending beside it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || s_->io.run_one_for(left) == 0) break;
  }
  if (!done && !cancel_on_timeout) return asio::error::timed_out;
  if (!done) {
    beast::error_code ignored;
    s_->ws.next_layer().socket().cancel(ignored);
    s_->io.restart();
    s_->io.run();
    return asio::error::timed_out;
  }
  return {};
}

void WsClient::send_text(const std::string& text, std::chrono::milliseconds limit) {
  bool done = false;
  beast::error_code ec;
  s_->ws.text(true);
  s_->ws.async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  auto t = run(limit.count() ? limit : std::chrono::milliseconds(kLimit), done);
  if (t || ec) throw std::runtime_error("WebSocket write failed: " + (t ? t : ec).message());
}

void WsClient::send_binary(const std::string& bytes) {
  bool done = false;
  beast::error_code ec;
  s_->ws.binary(true);
  s_->ws.async_write(asio::buffer(bytes), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  auto t = run(kLimit, done);
  if (t || ec) throw std::runtime_error("WebSocket write failed: " + (t ? t : ec).message());
}

void WsClient::send_text_fragment(const std::string& text) {
  bool done = false;
  beast::error_code ec;
  s_->ws.text(true);
  s_->ws.async_write_some(false, asio::buffer(text), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  auto t = run(kLimit, done);
  if (t || ec) throw std::runtime_error("WebSocket write failed: " + (t ? t : ec).message());
}

std::string WsClient::read(std::chrono::milliseconds limit) {
  bool done = false;
  beast::error_code ec;
  s_->ws.async_read(s_->buffer, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  auto t = run(limit, done);
  if (t || ec) throw std::runtime_error("WebSocket read failed: " + (t ? t : ec).message());
  std::string out = beast::buffers_to_string(s_->buffer.data());
  s_->buffer.consume(s_->buffer.size());
  return out;
}

std::optional<std::string> WsClient::poll(std::chrono::milliseconds limit) {
  if (!poll_pending_) {
    poll_pending_ = true;
    poll_done_ = false;
    s_->ws.async_read(s_->buffer, [this](beast::error_code e, size_t) {
      poll_error_ = e;
      poll_done_ = true;
    });
  }
  run(limit, poll_done_, /*cancel_on_timeout=*/false);
  if (!poll_done_) return std::nullopt;
  poll_pending_ = false;
  if (poll_error_) throw std::runtime_error("WebSocket read failed: " + poll_error_.message());
  std::string out = beast::buffers_to_string(s_->buffer.data());
  s_->buffer.consume(s_->buffer.size());
  return out;
}

bool WsClient::read_until_closed(size_t* messages, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool done = false;
    beast::error_code ec;
    s_->ws.async_read(s_->buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (run(std::max(left, std::chrono::milliseconds(1)), done)) return false;
    if (ec) return true;
    s_->buffer.consume(s_->buffer.size());
    if (messages) ++*messages;
  }
}

std::string WsClient::authenticate(const std::string& token) {
  send_text(R"({"type":"auth","token":")" + token + "\"}");
  return read();
}

void WsClient::close() {
  bool done = false;
  s_->ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  run(kLimit, done);
}

WsClient::~WsClient() = default;

}  // namespace vornelith::testing
