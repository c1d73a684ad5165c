#include "dev_server.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "local_domains/proxy_stream.hpp"
#include "local_domains/ssl.hpp"
#include "http/h2_server.hpp"

// The HTTP/2 sessions over the proxy's stream, compiled once in the proxy (proxy_h2.cpp).
extern template class vornelith::http::h2::Session<vornelith::http::ByteStream>;
extern template class vornelith::http::h2::ServerConnection<vornelith::http::ByteStream>;

namespace vornelith::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local_domains::proxy_detail::AnyStream;

std::pair<std::string, std::string> self_signed(const std::string& name) {
  auto key = local_domains::ssl::generate_p256_key();
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  auto cert = local_domains::ssl::sign_leaf(key.get(), {name}, subject, key.get());
  X509_NAME_free(subject);
  return {local_domains::ssl::cert_pem(cert.get()), local_domains::ssl::key_pem(key.get())};
}

namespace {

// The HTTP/2 side of a development server that selects "h2".
class DevH2 : public vornelith::http::h2::ServerConnection<AnyStream> {
  using Base = vornelith::http::h2::ServerConnection<AnyStream>;

 public:
  DevH2(AnyStream stream, asio::any_io_executor executor, const std::atomic<bool>& released)
      : Base(std::move(stream), std::move(executor)), released_(released) {}

 private:
  void on_request(const StreamPtr& stream) override {
    const std::string target = stream->path.substr(0, stream->path.find('?'));
    if (target == "/reset") {
      reset(stream);
      return;
    }
    if (target == "/stream") {
      auto me = std::static_pointer_cast<DevH2>(shared_from_this());
      spawn(stream, [me, stream]() -> asio::awaitable<void> {
        me->respond(stream, 200, {{"content-type", "text/event-stream"}}, true);
        me->push(stream, "data: first\n\n", false);
        co_await me->flush();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!me->released_) {
          timer.expires_after(std::chrono::milliseconds(10));
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        me->push(stream, "data: last\n\n", true);
        co_await me->flush();
      });
      return;
    }
    std::string body;
    if (target == "/echo") {
      body = stream->method + " " + stream->path + "\n:authority: " + stream->authority + "\n";
      for (const auto& f : stream->fields) body += f.name + ": " + f.value + "\n";
      body += "\n" + stream->body;
    } else if (target.starts_with("/bytes/")) {
      body = std::string(std::stoul(target.substr(7)), 'x');
    } else {
      body = "ok " + stream->path;
    }
    respond(stream, 200, {{"content-type", "text/plain"}, {"content-length", std::to_string(body.size())}}, true);
    if (body.size() <= kPiece) {
      push(stream, body, true);
      return;
    }
    // A large body goes out piece by piece from a task of its own, as the proxy sends one: the
    // read loop goes on meanwhile and takes the peer's window updates as they come.
    auto me = std::static_pointer_cast<DevH2>(shared_from_this());
    spawn(stream, [me, stream, body = std::move(body)]() -> asio::awaitable<void> {
      for (size_t at = 0; at < body.size() && me->open(stream); at += kPiece) {
        const size_t n = std::min(kPiece, body.size() - at);
        me->push(stream, std::string_view(body).substr(at, n), at + n == body.size());
        co_await me->flush();
        co_await me->drain(stream, 4 * kPiece);
      }
    });
  }

  static constexpr size_t kPiece = 64 * 1024;

  const std::atomic<bool>& released_;
};

}  // namespace

struct DevServer::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  std::atomic<bool> was_released{false};

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted;
      socket.set_option(tcp::no_delay(true), ec);
      auto stream = tls ? std::make_shared<AnyStream>(std::move(socket), *tls) : std::make_shared<AnyStream>(std::move(socket));
      asio::co_spawn(stream->get_executor(), serve(stream), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<AnyStream> stream) {
    boost::system::error_code ec;
    if (stream->tls()) {
      co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (stream->selected_h2()) {
        asio::any_io_executor executor = stream->get_executor();
        auto h2 = std::make_shared<DevH2>(std::move(*stream), executor, was_released);
        co_await h2->run();
        co_return;
      }
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(*stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::string full(req.target());
      const std::string target = full.substr(0, full.find('?'));
      if (target == "/ws" && beast::iequals(req[http::field::upgrade], "websocket")) {
        http::response<http::empty_body> res{http::status::switching_protocols, 11};
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "Upgrade");
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (buffer.size()) {
          co_await asio::async_write(*stream, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
          buffer.consume(buffer.size());
        }
        char buf[4096];
        for (;;) {
          size_t n = co_await stream->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          co_await asio::async_write(*stream, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      }
      if (target == "/stream") {
        http::response<http::empty_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/event-stream");
        res.chunked(true);
        http::response_serializer<http::empty_body> sr{res};
        co_await http::async_write_header(*stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        co_await asio::async_write(*stream, http::make_chunk(asio::buffer(std::string_view("data: first\n\n"))),
                                   asio::redirect_error(asio::use_awaitable, ec));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!was_released) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_await asio::async_write(*stream, http::make_chunk(asio::buffer(std::string_view("data: last\n\n"))),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_await asio::async_write(*stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        continue;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      if (target == "/echo") {
        std::string text = std::string(req.method_string()) + " " + full + "\n";
        for (const auto& f : req) text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        res.body() = text + "\n" + req.body();
      } else if (target.starts_with("/bytes/")) {
        res.body() = std::string(std::stoul(target.substr(7)), 'x');
      } else {
        res.body() = "ok " + full;
      }
      res.set(http::field::content_type, "text/plain");
      res.set("Keep-Alive", "timeout=5");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }
};

DevServer::DevServer(bool tls, uint16_t port, bool selects_h2) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    auto [cert, key] = self_signed("other.example");
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert));
    impl_->tls->use_private_key(asio::buffer(key), asio::ssl::context::pem);
    if (selects_h2)
      SSL_CTX_set_alpn_select_cb(impl_->tls->native_handle(), &local_domains::proxy_detail::select_h2_first, nullptr);
  }
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

DevServer::~DevServer() {
  release();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

uint16_t DevServer::port() const { return impl_->acceptor.local_endpoint().port(); }
int DevServer::connections() const { return impl_->accepted; }
void DevServer::release() { impl_->was_released = true; }

}  // namespace vornelith::testing
