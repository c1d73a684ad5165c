#pragma once
// What the reverse proxy's two units share: proxy.cpp (listener, HTTP/1.1 connections, the
// development servers' side) and proxy_h2.cpp (the browsers' HTTP/2 connections, and the HTTP/2
// sessions compiled once). In one unit they took 1.8 GiB to compile.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/log.hpp"
#include "http/byte_stream.hpp"
#include "http/h2_client.hpp"
#include "http/h2_server.hpp"
#include "local_domains/proxy.hpp"
#include "local_domains/proxy_stream.hpp"

extern template class vornelith::http::h2::Session<vornelith::http::ByteStream>;
extern template class vornelith::http::h2::ClientConnection<vornelith::http::ByteStream>;
extern template class vornelith::http::h2::ServerConnection<vornelith::http::ByteStream>;

namespace vornelith::local_domains {

class ProxyShared;

namespace proxy_detail {

inline constexpr size_t kBodyLimit = 64ull * 1024 * 1024;
inline constexpr size_t kRelayBuffer = 64 * 1024;

const std::shared_ptr<spdlog::logger>& logger();
std::string lower_ascii(std::string_view text);
// Hop-by-hop framing headers: never passed on, except both ways of an upgrade.
bool is_hop_header(std::string_view name);

struct ClientRequest {
  boost::beast::http::request<boost::beast::http::string_body> message;
  std::string host;
  std::string path;
  std::string client_ip;
  bool tls = false;
};

std::string request_host(const boost::beast::http::request<boost::beast::http::string_body>& req);
std::string request_path(std::string_view target);

struct UpstreamConn {
  std::unique_ptr<AnyStream> stream;
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;
};

using UpstreamParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
// A TLS development server that selected "h2": one connection, many requests at once.
using H2Upstream = vornelith::http::h2::ClientConnection<AnyStream>;

// The development server's answer over HTTP/1.1 or HTTP/2, as both relays read it: its head, its
// body piece by piece, then `finish`, which gives an HTTP/1.1 connection back when it can serve
// again (an HTTP/2 one stays pooled for other requests all along). An HTTP/2 answer let go before
// its end resets its stream.
class UpstreamAnswer {
 public:
  UpstreamAnswer(ProxyShared& shared, std::string key, std::unique_ptr<UpstreamConn> conn,
                 std::unique_ptr<UpstreamParser> parser)
      : shared_(&shared), key_(std::move(key)), conn_(std::move(conn)), parser_(std::move(parser)) {}
  UpstreamAnswer(std::shared_ptr<H2Upstream> connection, vornelith::http::h2::Answered answered)
      : h2_(std::move(connection)), stream_(std::move(answered.stream)), h2_done_(answered.ended) {
    h2_head_.version(11);
    h2_head_.result(answered.status);
    for (const auto& f : answered.fields) h2_head_.insert(f.name, f.value);
  }
  ~UpstreamAnswer() {
    if (h2_ && !h2_done_ && !finished_) h2_->cancel(stream_);
  }
  UpstreamAnswer(const UpstreamAnswer&) = delete;
  UpstreamAnswer& operator=(const UpstreamAnswer&) = delete;

  boost::beast::http::response_header<>& head() { return parser_ ? parser_->get() : h2_head_; }
  std::optional<uint64_t> content_length() const {
    if (parser_) {
      auto length = parser_->content_length();
      return length ? std::optional<uint64_t>(*length) : std::nullopt;
    }
    auto it = h2_head_.find(boost::beast::http::field::content_length);
    uint64_t value = 0;
    if (it == h2_head_.end()) return std::nullopt;
    auto text = it->value();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  // The whole body has been read.
  bool done() const { return parser_ ? parser_->is_done() : h2_done_; }
  // Body bytes came with the head.
  bool buffered() const { return conn_ && conn_->buffer.size() > 0; }
  // What has arrived of the body, at most `size` bytes into `data`; 0 only at its end.
  asio::awaitable<size_t> read_some(char* data, size_t size, boost::system::error_code& ec);
  void finish();
  // The HTTP/1.1 connection (an upgrade's tunnel); null over HTTP/2.
  UpstreamConn* http1() { return conn_.get(); }

 private:
  ProxyShared* shared_ = nullptr;
  std::string key_;
  std::unique_ptr<UpstreamConn> conn_;
  std::unique_ptr<UpstreamParser> parser_;
  std::shared_ptr<H2Upstream> h2_;
  std::shared_ptr<vornelith::http::h2::ClientStream> stream_;
  boost::beast::http::response_header<> h2_head_;
  bool h2_done_ = false;
  bool finished_ = false;
};

struct UpstreamReply {
  std::unique_ptr<UpstreamAnswer> answer;
  std::string error;  // set when nothing was answered
};

struct Exchange {
  UpstreamScheme scheme = UpstreamScheme::Http;
  UpstreamReply reply;  // no answer: nothing answered, reply.error says why
};

// The request sent with the route's scheme; a transport failure re-detects it and, when it
// changed, sends once more. Both client protocols go through here.
boost::asio::awaitable<Exchange> exchange(ProxyShared& shared, const ClientRequest& request, const ProxyRoute& route);
std::optional<ProxyRoute> find_route(ProxyShared& shared, const std::string& host);

// Serves one browser's HTTP/2 connection (proxy_h2.cpp).
boost::asio::awaitable<void> serve_h2(std::shared_ptr<ProxyShared> shared, std::unique_ptr<AnyStream> stream,
                                      tcp::endpoint peer, boost::asio::any_io_executor strand);

}  // namespace proxy_detail

}  // namespace vornelith::local_domains
