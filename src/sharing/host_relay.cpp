#include "sharing/host_relay.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "events/events.hpp"
#include "sharing/relay_handshake.hpp"
#include "sharing/sharing_events.hpp"

namespace vornelith::sharing {

namespace asio = boost::asio;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using host_detail::logger;
using host_detail::member_text;

// ----- relay connection task ------------------------------------------------------------------

struct RelayTask::Episode {
  bool reader_done = false;
};

RelayTask::RelayTask(RelayLink::Executor executor, std::shared_ptr<RelayLink> link, HostLinkContext ctx,
                     std::string invite_code, std::string token_hash, std::string jwt, SharingOptions options)
    : executor_(std::move(executor)), wake_(LoopWake::create(executor_)), pause_timer_(executor_), initial_(std::move(link)),
      ctx_(std::move(ctx)), invite_code_(std::move(invite_code)), token_hash_(std::move(token_hash)),
      jwt_(std::move(jwt)), options_(std::move(options)) {}

void RelayTask::start() {
  ctx_.outgoing->set_notify([wake = std::weak_ptr<LoopWake>(wake_)] {
    if (auto w = wake.lock()) w->wake_from_anywhere();
  });
  auto self = shared_from_this();
  asio::co_spawn(executor_, run(), [self](std::exception_ptr) { self->mark_done(); });
}

void RelayTask::stop() {
  stopped_ = true;
  auto self = shared_from_this();
  asio::post(executor_, [self] {
    self->wake();
    self->pause_timer_.cancel();
    if (self->link_) self->link_->cancel();
  });
}

void RelayTask::mark_done() {
  ctx_.outgoing->set_notify(nullptr);
  ctx_.outgoing->close();
  end_.mark();
}

asio::awaitable<void> RelayTask::sleep_until(Clock::time_point until) {
  auto op = wake_->wait(until);
  co_await std::move(op);
}

asio::awaitable<void> RelayTask::pause(std::chrono::milliseconds nominal) {
  if (stopped_) co_return;
  auto actual = options_.pause ? options_.pause(nominal) : nominal;
  boost::system::error_code ec;
  pause_timer_.expires_after(actual);
  auto op = pause_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  co_await std::move(op);
}

asio::awaitable<void> RelayTask::read_loop(std::shared_ptr<RelayLink> link) {
  while (!stopped_) {
    RelayLink::Incoming in;
    try {
      auto op = link->read();
      in = co_await std::move(op);
    } catch (const LinkError& e) {
      if (!stopped_) logger()->warn("Relay error for session {}: {}, reconnecting", ctx_.session_id, e.what());
      co_return;
    }
    if (in.kind == RelayLink::Incoming::Text) {
      handle_relay_message(ctx_, in.data);
    } else if (in.kind == RelayLink::Incoming::Binary) {
      handle_relay_binary(ctx_, in.data);
    } else if (in.kind == RelayLink::Incoming::Close || in.kind == RelayLink::Incoming::End) {
      // A write that ran out of its limit ended the link: the writer says so.
      if (!stopped_ && !link->cancelled() && !link->timed_out())
        logger()->warn("Relay connection closed for session {}, reconnecting", ctx_.session_id);
      co_return;
    }
  }
}

asio::awaitable<bool> RelayTask::serve(std::shared_ptr<RelayLink> link) {
  auto episode = std::make_shared<Episode>();
  auto self = shared_from_this();
  asio::co_spawn(executor_, read_loop(link), [self, episode](std::exception_ptr) {
    episode->reader_done = true;
    self->wake();
  });
  bool end_for_good = false;
  while (true) {
    if (stopped_) {
      end_for_good = true;
      break;
    }
    if (episode->reader_done) break;
    if (Clock::now() >= next_ping_) {
      try {
        auto op = link->ping(options_.write_limit);
        co_await std::move(op);
      } catch (const LinkError&) {
        logger()->warn("Relay ping failed for session {}, reconnecting", ctx_.session_id);
        break;
      }
      next_ping_ = Clock::now() + options_.ping_period;
      continue;
    }
    if (auto message = ctx_.outgoing->try_pop()) {
      try {
        auto op = link->write(std::move(*message), options_.write_limit);
        co_await std::move(op);
      } catch (const LinkError&) {
        if (!stopped_) logger()->warn("Relay send failed for session {}, reconnecting", ctx_.session_id);
        break;
      }
      continue;
    }
    if (ctx_.outgoing->finished()) {
      end_for_good = true;
      break;
    }
    auto op = sleep_until(next_ping_);
    co_await std::move(op);
  }
  link->cancel();
  while (!episode->reader_done) {
    auto op = sleep_until(Clock::now() + std::chrono::seconds(1));
    co_await std::move(op);
  }
  co_return end_for_good || stopped_;
}

asio::awaitable<std::shared_ptr<RelayLink>> RelayTask::reconnect() {
  auto delay = std::chrono::milliseconds(1000);
  const auto cap = std::chrono::milliseconds(30'000);
  const std::string register_text = relay_text(relay::Register{invite_code_, token_hash_, jwt_, std::nullopt});
  while (!stopped_) {
    std::shared_ptr<RelayLink> link;
    std::optional<std::string> failure;
    try {
      auto op = RelayLink::connect(executor_, options_.relay, invite_code_);
      link = co_await std::move(op);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      logger()->warn("Relay reconnect failed for session {}: {} (retrying in {}s)", ctx_.session_id, *failure,
                     delay.count() / 1000);
      auto op = pause(delay);
      co_await std::move(op);
      delay = std::min(delay * 2, cap);
      continue;
    }
    link_ = link;
    if (stopped_) break;
    delay = std::chrono::milliseconds(1000);
    bool sent = true;
    try {
      auto op = link->write(WsMessage{true, register_text}, options_.write_limit);
      co_await std::move(op);
    } catch (const LinkError&) {
      sent = false;
    }
    if (!sent) {
      logger()->warn("Failed to send Register on reconnect for session {}", ctx_.session_id);
      link->cancel();
      auto op = pause(std::chrono::milliseconds(1000));
      co_await std::move(op);
      continue;
    }
    std::optional<RelayLink::Incoming> reply;
    try {
      auto op = read_reply(link, options_.reply_timeout);
      reply = co_await std::move(op);
    } catch (const LinkError&) {
      reply.reset();
    }
    if (stopped_) break;
    if (reply && reply->kind == RelayLink::Incoming::Text) {
      std::optional<Json> json;
      try {
        json = parse_json_text(reply->data);
      } catch (const std::exception&) {
      }
      if (!json) {
        // Text that is not JSON counts as accepted, without the re-registration's clean-up.
        next_ping_ = Clock::now() + options_.ping_period;
        co_return link;
      }
      if (json->is_object() && json->contains("type") && (*json)["type"] == "RegisterOk") {
        logger()->info("Reconnected to relay for session {}", ctx_.session_id);
        {
          std::unique_lock lock(ctx_.sessions->mutex);
          auto it = ctx_.sessions->sessions.find(ctx_.session_id);
          if (it != ctx_.sessions->sessions.end()) it->second.guests.clear();
        }
        events::emit_event(*ctx_.app.events, "sharing:presence", SharingPresencePayload{ctx_.session_id, {}});
        next_ping_ = Clock::now() + options_.ping_period;
        co_return link;
      }
      logger()->warn("Relay re-register rejected for session {}: {}", ctx_.session_id, codec::dump(*json));
    } else {
      logger()->warn("Relay re-register timeout/error for session {}", ctx_.session_id);
    }
    link->cancel();
    auto op = pause(std::chrono::milliseconds(2000));
    co_await std::move(op);
  }
  co_return nullptr;
}

asio::awaitable<void> RelayTask::run() {
  next_ping_ = Clock::now();  // the first ping goes out at once
  auto link = initial_;
  initial_.reset();
  while (link && !stopped_) {
    link_ = link;
    auto serve_op = serve(link);
    bool ended = co_await std::move(serve_op);
    if (ended) break;
    auto reconnect_op = reconnect();
    link = co_await std::move(reconnect_op);
  }
  if (link_) link_->cancel();
  link_.reset();
}

// ----- opening a room -------------------------------------------------------------------------

namespace {

asio::awaitable<std::shared_ptr<RelayLink>> register_room(RelayLink::Executor executor, RelayConfig config,
                                                          std::string code, std::string register_text,
                                                          std::chrono::milliseconds limit) {
  auto op = relay_first_reply(std::move(executor), std::move(config), std::move(code), std::move(register_text),
                              "Failed to register with relay: ", limit);
  RelayFirstReply reply = co_await std::move(op);
  const Json* type = reply.type();
  if (type && *type == "RegisterOk") co_return reply.keep();
  if (type && *type == "Error")
    throw Error::internal("Relay registration failed: " + member_text(reply.json, "message", "Unknown relay error"));
  throw Error::internal("Unexpected relay response");
}

asio::awaitable<OpenedRoom> try_register_room(RelayLink::Executor executor, RelayConfig config, std::string code,
                                              std::string register_text, std::chrono::milliseconds limit) {
  try {
    auto op = register_room(std::move(executor), std::move(config), std::move(code), std::move(register_text), limit);
    std::shared_ptr<RelayLink> link = co_await std::move(op);
    co_return OpenedRoom{std::move(link), {}};
  } catch (const Error& e) {
    co_return OpenedRoom{nullptr, e.message()};
  } catch (const std::exception& e) {
    co_return OpenedRoom{nullptr, std::string("Relay error: ") + e.what()};
  }
}

}  // namespace

OpenedRoom open_room(RelayLink::Executor executor, RelayConfig config, std::string code, std::string register_text,
                     std::chrono::milliseconds limit) {
  auto opening = asio::co_spawn(
      executor, try_register_room(executor, std::move(config), std::move(code), std::move(register_text), limit),
      asio::use_future);
  return opening.get();
}

}  // namespace vornelith::sharing
