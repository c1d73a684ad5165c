#include "sharing/relay_link.hpp"

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vornelith::sharing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.substr(0, 4) == "127.";
}

bool stream_ended(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout;
}

}  // namespace

ParsedRelayUrl parse_relay_url(std::string_view url, std::string_view room) {
  if (url.empty()) throw LinkError("no relay URL configured");
  ParsedRelayUrl out;
  std::string_view rest;
  if (url.substr(0, 6) == "wss://") {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.substr(0, 5) == "ws://") {
    out.tls = false;
    rest = url.substr(5);
  } else {
    throw LinkError("relay URL must start with wss://");
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) throw LinkError("relay URL has no valid host");
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) throw LinkError("relay URL has no valid host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw LinkError("relay URL has no valid host");
      out.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) throw LinkError("relay URL has no valid host");
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  if (!out.tls && !is_loopback_host(out.host))
    throw LinkError("relay URL must use wss:// (ws:// is accepted for a loopback address only)");
  out.target = std::string(path) + "?room=" + std::string(room);
  return out;
}

struct RelayLink::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  explicit Impl(Executor& executor) : executor(executor), resolver(executor) {}

  Executor executor;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  tcp::resolver resolver;
  std::optional<Plain> plain;
  std::optional<Tls> tls;
  beast::flat_buffer buffer;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> timed_out{false};
  bool stop_on_control = false;
  bool control_seen = false;
  bool close_seen = false;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

  template <class WS>
  void watch_control(WS& ws) {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // While a reply is awaited any control frame is the answer; a close need not wait for the
      // closing handshake to finish.
      if (stop_on_control) {
        if (kind == websocket::frame_type::close) close_seen = true;
        else control_seen = true;
        // The connection is of no further use: a reply that is not text fails the wait, and
        // the frame's own handling (the pong, the closing handshake) must not hold it.
        asio::post(executor, [this] {
          beast::error_code ignored;
          lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
          lowest().socket().close(ignored);
        });
      }
    });
  }

  template <class WS>
  asio::awaitable<Incoming> read_on(WS& ws) {
    beast::error_code ec;
    buffer.clear();
    control_seen = false;
    close_seen = false;
    auto op = ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    co_await std::move(op);
    if (close_seen) co_return Incoming{Incoming::Close, {}};
    if (control_seen) co_return Incoming{Incoming::Control, {}};
    if (ec == websocket::error::closed) co_return Incoming{Incoming::Close, {}};
    if (ec) {
      if (cancelled || timed_out || stream_ended(ec)) co_return Incoming{Incoming::End, {}};
      throw LinkError(ec.message());
    }
    Incoming in{ws.got_text() ? Incoming::Text : Incoming::Binary, beast::buffers_to_string(buffer.data())};
    buffer.clear();
    co_return in;
  }

  template <class WS>
  asio::awaitable<void> write_on(WS& ws, const WsMessage& message) {
    beast::error_code ec;
    ws.text(message.text);
    auto op = ws.async_write(asio::buffer(message.data), asio::redirect_error(use_awaitable, ec));
    co_await std::move(op);
    if (ec) throw LinkError(ec.message());
  }

  template <class WS>
  asio::awaitable<void> ping_on(WS& ws) {
    beast::error_code ec;
    auto op = ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
    co_await std::move(op);
    if (ec) throw LinkError(ec.message());
  }
};

RelayLink::RelayLink(Executor executor) : executor_(std::move(executor)), impl_(std::make_unique<Impl>(executor_)) {}

RelayLink::~RelayLink() = default;

asio::awaitable<std::shared_ptr<RelayLink>> RelayLink::connect(Executor executor, RelayConfig config, std::string room) {
  ParsedRelayUrl url = parse_relay_url(config.url, room);
  std::shared_ptr<RelayLink> link(new RelayLink(std::move(executor)));
  // Everything below runs on the link's executor.
  auto to_executor = asio::post(link->executor_, use_awaitable);
  co_await std::move(to_executor);
  Impl& impl = *link->impl_;
  beast::error_code ec;
  auto resolve = impl.resolver.async_resolve(url.host, url.port, asio::redirect_error(use_awaitable, ec));
  auto endpoints = co_await std::move(resolve);
  if (ec) throw LinkError(ec.message());
  const std::string host_header = url.host + ":" + url.port;
  auto ws_options = websocket::stream_base::timeout::suggested(beast::role_type::client);
  if (url.tls) {
    impl.ssl.set_verify_mode(asio::ssl::verify_peer);
    if (config.ca_file) {
      impl.ssl.load_verify_file(config.ca_file->string(), ec);
      if (ec) throw LinkError("cannot read the relay's certificate authority: " + ec.message());
    } else {
      impl.ssl.set_default_verify_paths(ec);
    }
    impl.tls.emplace(link->executor_, impl.ssl);
    auto& ws = *impl.tls;
    auto& stream = beast::get_lowest_layer(ws);
    stream.expires_after(std::chrono::seconds(30));
    auto connect_op = stream.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    co_await std::move(connect_op);
    if (ec) throw LinkError(ec.message());
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str()))
      throw LinkError("cannot set the relay's server name");
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto tls_op = ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    co_await std::move(tls_op);
    if (ec) throw LinkError(ec.message());
    stream.expires_never();
    ws.set_option(ws_options);
    auto hs = ws.async_handshake(host_header, url.target, asio::redirect_error(use_awaitable, ec));
    co_await std::move(hs);
    if (ec) throw LinkError(ec.message());
    ws.binary(true);
    impl.watch_control(ws);
  } else {
    impl.plain.emplace(link->executor_);
    auto& ws = *impl.plain;
    auto& stream = beast::get_lowest_layer(ws);
    stream.expires_after(std::chrono::seconds(30));
    auto connect_op = stream.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    co_await std::move(connect_op);
    if (ec) throw LinkError(ec.message());
    stream.expires_never();
    ws.set_option(ws_options);
    auto hs = ws.async_handshake(host_header, url.target, asio::redirect_error(use_awaitable, ec));
    co_await std::move(hs);
    if (ec) throw LinkError(ec.message());
    impl.watch_control(ws);
  }
  co_return link;
}

asio::awaitable<RelayLink::Incoming> RelayLink::read(bool stop_on_control) {
  if (impl_->cancelled || impl_->timed_out) co_return Incoming{Incoming::End, {}};
  impl_->stop_on_control = stop_on_control;
  if (impl_->tls) {
    auto op = impl_->read_on(*impl_->tls);
    co_return co_await std::move(op);
  }
  auto op = impl_->read_on(*impl_->plain);
  co_return co_await std::move(op);
}

struct RelayLink::Limit {
  explicit Limit(Executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool done = false;
  bool fired = false;
};

std::shared_ptr<RelayLink::Limit> RelayLink::start_limit(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return nullptr;
  auto state = std::make_shared<Limit>(executor_);
  state->timer.expires_after(*limit);
  state->timer.async_wait([link = weak_from_this(), weak = std::weak_ptr<Limit>(state)](const beast::error_code& ec) {
    auto state = weak.lock();
    if (ec || !state || state->done) return;
    state->fired = true;
    if (auto self = link.lock()) {
      self->impl_->timed_out = true;
      self->close_now();
    }
  });
  return state;
}

bool RelayLink::finish_limit(const std::shared_ptr<Limit>& limit) {
  if (!limit) return false;
  limit->done = true;
  limit->timer.cancel();
  return limit->fired;
}

asio::awaitable<void> RelayLink::write(WsMessage message, std::optional<std::chrono::milliseconds> limit) {
  if (impl_->cancelled || impl_->timed_out) throw LinkError("connection cancelled");
  auto deadline = start_limit(limit);
  std::optional<LinkError> failure;
  try {
    if (impl_->tls) {
      auto op = impl_->write_on(*impl_->tls, message);
      co_await std::move(op);
    } else {
      auto op = impl_->write_on(*impl_->plain, message);
      co_await std::move(op);
    }
  } catch (const LinkError& e) {
    failure = e;
  }
  if (finish_limit(deadline)) throw LinkError("write timed out");
  if (failure) throw *failure;
}

asio::awaitable<void> RelayLink::ping(std::optional<std::chrono::milliseconds> limit) {
  if (impl_->cancelled || impl_->timed_out) throw LinkError("connection cancelled");
  auto deadline = start_limit(limit);
  std::optional<LinkError> failure;
  try {
    if (impl_->tls) {
      auto op = impl_->ping_on(*impl_->tls);
      co_await std::move(op);
    } else {
      auto op = impl_->ping_on(*impl_->plain);
      co_await std::move(op);
    }
  } catch (const LinkError& e) {
    failure = e;
  }
  if (finish_limit(deadline)) throw LinkError("write timed out");
  if (failure) throw *failure;
}

void RelayLink::close_now() {
  if (!impl_->plain && !impl_->tls) return;
  beast::error_code ignored;
  impl_->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->lowest().socket().close(ignored);
}

void RelayLink::cancel() {
  impl_->cancelled = true;
  asio::post(executor_, [self = shared_from_this()] { self->close_now(); });
}

bool RelayLink::cancelled() const { return impl_->cancelled; }

bool RelayLink::timed_out() const { return impl_->timed_out; }

asio::awaitable<std::optional<RelayLink::Incoming>> read_reply(std::shared_ptr<RelayLink> link,
                                                               std::chrono::milliseconds limit) {
  auto timed_out = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  asio::steady_timer timer(link->executor(), limit);
  timer.async_wait([link, timed_out, done](const beast::error_code& ec) {
    if (ec || *done) return;
    *timed_out = true;
    link->cancel();
  });
  auto op = link->read(true);
  RelayLink::Incoming in = co_await std::move(op);
  *done = true;
  timer.cancel();
  if (*timed_out) co_return std::nullopt;
  co_return in;
}

}  // namespace vornelith::sharing
