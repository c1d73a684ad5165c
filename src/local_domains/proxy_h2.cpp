#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "local_domains/proxy_parts.hpp"

template class vornelith::http::h2::Session<vornelith::http::ByteStream>;
template class vornelith::http::h2::ClientConnection<vornelith::http::ByteStream>;
template class vornelith::http::h2::ServerConnection<vornelith::http::ByteStream>;

namespace vornelith::local_domains {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace proxy_detail;

namespace {

// One HTTP/2 connection from a browser, each request forwarded by a task of its own with the
// HTTP/1.1 path's rules; answers stream, at most kH2Pending bytes held per stream beyond what the
// peer's window takes.
class Http2ProxyConnection : public vornelith::http::h2::ServerConnection<AnyStream> {
  using Base = vornelith::http::h2::ServerConnection<AnyStream>;
  using Field = vornelith::http::h2::Field;

 public:
  Http2ProxyConnection(std::shared_ptr<ProxyShared> shared, AnyStream stream, asio::any_io_executor executor,
                       tcp::endpoint peer)
      : Base(std::move(stream), std::move(executor),
             {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 200}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}},
             16 << 20),
        shared_(std::move(shared)),
        peer_(std::move(peer)) {}

 private:
  static constexpr size_t kH2Pending = 256 * 1024;

  std::shared_ptr<Http2ProxyConnection> self() {
    return std::static_pointer_cast<Http2ProxyConnection>(shared_from_this());
  }

  void on_data(const StreamPtr& stream, std::string_view bytes) override {
    if (too_large_.count(stream->id)) return;
    if (stream->body.size() + bytes.size() > kBodyLimit) {
      too_large_.insert(stream->id);
      stream->body.clear();
      // Answered at once: the rest of the body is not waited for.
      start(stream);
      return;
    }
    stream->body.append(bytes);
  }

  void on_request(const StreamPtr& stream) override { start(stream); }

  void on_error(std::string_view message) override {
    logger()->debug("HTTP/2 error from {}: {}", peer_.address().to_string(), message);
  }

  void start(const StreamPtr& stream) {
    if (stream->answered) return;
    stream->answered = true;
    auto me = self();
    spawn(stream, [me, stream]() -> asio::awaitable<void> { co_await me->answer(stream); });
  }

  // "x-forwarded-for" -> "X-Forwarded-For": what HTTP/1.1 servers are used to seeing.
  static std::string usual_spelling(std::string name) {
    bool start = true;
    for (char& c : name) {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      start = c == '-';
    }
    return name;
  }

  ClientRequest client_request(const StreamPtr& stream) {
    ClientRequest request;
    http::request<http::string_body>& message = request.message;
    std::string cookies;
    for (auto& f : stream->fields) {
      // Cookie crumbs are one header again for HTTP/1.1.
      if (f.name == "cookie") cookies += (cookies.empty() ? "" : "; ") + f.value;
      else message.insert(usual_spelling(f.name), f.value);
    }
    if (!cookies.empty()) message.set(http::field::cookie, cookies);
    message.method_string(stream->method);
    if (message.find(http::field::host) == message.end() && !stream->authority.empty())
      message.set(http::field::host, stream->authority);
    message.version(11);
    message.target(stream->path);
    message.body() = std::move(stream->body);
    request.host = request_host(message);
    request.path = request_path(stream->path);
    request.tls = true;
    request.client_ip = peer_.address().to_string();
    return request;
  }

  asio::awaitable<void> answer(StreamPtr stream) {
    if (too_large_.count(stream->id)) {
      co_await answer_text(stream, 413, "Payload Too Large");
      co_return;
    }
    if (stream->method == "OPTIONS" && stream->path == "*") {
      co_await answer_text(stream, 400, "Bad Request");
      co_return;
    }
    ClientRequest request = client_request(stream);
    std::optional<ProxyRoute> route = find_route(*shared_, request.host);
    if (!route) {
      co_await answer_text(stream, 404, "No route configured for: " + request.host);
      co_return;
    }
    Exchange ex = co_await exchange(*shared_, request, *route);
    if (!ex.reply.answer) {
      co_await answer_text(stream, 502, "Bad Gateway: " + ex.reply.error);
      co_return;
    }
    co_await relay(stream, request, *route, std::move(ex.reply.answer));
  }

  asio::awaitable<void> answer_text(const StreamPtr& stream, unsigned status, const std::string& text) {
    auto me = self();
    respond(stream, status, {{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(text.size())}},
            true);
    push(stream, text, true);
    co_await flush();
  }

  // The development server's answer: status and headers (lower-cased, framing ones dropped) and
  // the body as it arrives.
  asio::awaitable<void> relay(StreamPtr stream, const ClientRequest& request, const ProxyRoute& route,
                              std::unique_ptr<UpstreamAnswer> reply) {
    auto me = self();
    auto& answer = *reply;
    auto& up = answer.head();
    const unsigned status = up.result_int();
    // A 101 has no meaning over HTTP/2 (nor had the request an upgrade to ask for).
    if (status < 200) {
      co_await answer_text(stream, 502, "Bad Gateway: unexpected status " + std::to_string(status));
      co_return;
    }
    const bool no_body = request.message.method() == http::verb::head || status == 204 || status == 304;
    std::vector<Field> fields;
    for (const auto& f : up) {
      if (is_hop_header(f.name_string()) || f.name() == http::field::content_length) continue;
      fields.push_back(Field{lower_ascii(f.name_string()), std::string(f.value())});
    }
    if (answer.content_length() && status != 204 && status != 304)
      fields.push_back(Field{"content-length", std::to_string(*answer.content_length())});
    respond(stream, status, fields, !no_body);
    // As over HTTP/1.1, the head waits for body bytes that are already here, to go out with them.
    if (no_body || !answer.buffered()) co_await flush();
    if (no_body) {
      answer.finish();
      co_return;
    }
    std::unique_ptr<char[]> storage(new char[kRelayBuffer]);  // not zeroed: every answer would pay for it
    const std::span<char> buf(storage.get(), kRelayBuffer);
    while (!answer.done()) {
      boost::system::error_code ec;
      const size_t got = co_await answer.read_some(buf.data(), buf.size(), ec);
      if (ec || !open(stream)) {
        // Cut short: the browser sees the stream reset, not a complete answer.
        if (ec) logger()->debug("Upstream body read error from {}: {}", route.subdomain, ec.message());
        reset(stream);
        co_await flush();
        co_return;
      }
      if (got == 0 && !answer.done()) continue;
      push(stream, std::string_view(buf.data(), got), answer.done());
      co_await flush();
      co_await drain(stream, kH2Pending);
    }
    if (!stream->out_done) {
      push(stream, {}, true);
      co_await flush();
    }
    answer.finish();
  }

  std::shared_ptr<ProxyShared> shared_;
  tcp::endpoint peer_;
  std::set<int32_t> too_large_;
};

}  // namespace

asio::awaitable<void> proxy_detail::serve_h2(std::shared_ptr<ProxyShared> shared, std::unique_ptr<AnyStream> stream,
                               tcp::endpoint peer, asio::any_io_executor strand) {
  // Every task of the connection runs on its strand: the session is not thread-safe.
  auto connection =
      std::make_shared<Http2ProxyConnection>(std::move(shared), std::move(*stream), strand, std::move(peer));
  co_await asio::co_spawn(strand, connection->run(), asio::use_awaitable);
}

}  // namespace vornelith::local_domains
