#include "sharing/relay_link.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sharing/relay_channel.hpp"

namespace vornelith::sharing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.substr(0, 4) == "127.";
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
  explicit Impl(Executor& executor) : resolver(executor) {}

  tcp::resolver resolver;
  LinkFlags flags;
  std::unique_ptr<RelayChannel> channel;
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
  boost::system::error_code ec;
  auto resolve = impl.resolver.async_resolve(url.host, url.port, asio::redirect_error(use_awaitable, ec));
  auto endpoints = co_await std::move(resolve);
  if (ec) throw LinkError(ec.message());
  impl.channel = make_channel(link->executor_, impl.flags, config, url.tls);
  auto open = impl.channel->open(url, endpoints);
  co_await std::move(open);
  co_return link;
}

asio::awaitable<RelayLink::Incoming> RelayLink::read(bool stop_on_control) {
  if (impl_->flags.cancelled || impl_->flags.timed_out) co_return Incoming{Incoming::End, {}};
  auto op = impl_->channel->read(stop_on_control);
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
  state->timer.async_wait([link = weak_from_this(), weak = std::weak_ptr<Limit>(state)](const boost::system::error_code& ec) {
    auto state = weak.lock();
    if (ec || !state || state->done) return;
    state->fired = true;
    if (auto self = link.lock()) {
      self->impl_->flags.timed_out = true;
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
  if (impl_->flags.cancelled || impl_->flags.timed_out) throw LinkError("connection cancelled");
  auto deadline = start_limit(limit);
  std::optional<LinkError> failure;
  try {
    auto op = impl_->channel->write(message);
    co_await std::move(op);
  } catch (const LinkError& e) {
    failure = e;
  }
  if (finish_limit(deadline)) throw LinkError("write timed out");
  if (failure) throw *failure;
}

asio::awaitable<void> RelayLink::ping(std::optional<std::chrono::milliseconds> limit) {
  if (impl_->flags.cancelled || impl_->flags.timed_out) throw LinkError("connection cancelled");
  auto deadline = start_limit(limit);
  std::optional<LinkError> failure;
  try {
    auto op = impl_->channel->ping();
    co_await std::move(op);
  } catch (const LinkError& e) {
    failure = e;
  }
  if (finish_limit(deadline)) throw LinkError("write timed out");
  if (failure) throw *failure;
}

void RelayLink::close_now() {
  if (impl_->channel) impl_->channel->close_now();
}

void RelayLink::cancel() {
  impl_->flags.cancelled = true;
  asio::post(executor_, [self = shared_from_this()] { self->close_now(); });
}

bool RelayLink::cancelled() const { return impl_->flags.cancelled; }

bool RelayLink::timed_out() const { return impl_->flags.timed_out; }

asio::awaitable<std::optional<RelayLink::Incoming>> read_reply(std::shared_ptr<RelayLink> link,
                                                               std::chrono::milliseconds limit) {
  auto timed_out = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  asio::steady_timer timer(link->executor(), limit);
  timer.async_wait([link, timed_out, done](const boost::system::error_code& ec) {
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
