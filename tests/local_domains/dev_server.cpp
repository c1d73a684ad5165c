#include "dev_server.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "local_domains/proxy_stream.hpp"
#include "local_domains/ssl.hpp"
#include "dev_server_streams.hpp"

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
        co_await serve_h2(std::move(*stream), executor, was_released);
        co_return;
      }
    }
    beast::flat_buffer buffer;
    for (;;) {
      // Takes a body as large as the proxy forwards (the parser's default is 1 MiB).
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      const std::string full(req.target());
      const std::string target = full.substr(0, full.find('?'));
      if (target == "/ws" && beast::iequals(req[http::field::upgrade], "websocket")) {
        co_await serve_tunnel(*stream, buffer);
        co_return;
      }
      if (target == "/stream") {
        if (!co_await serve_event_stream(*stream, was_released)) co_return;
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
