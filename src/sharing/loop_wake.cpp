#include "sharing/loop_wake.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornelith::sharing {

namespace asio = boost::asio;

std::shared_ptr<LoopWake> LoopWake::create(RelayLink::Executor executor) {
  return std::shared_ptr<LoopWake>(new LoopWake(std::move(executor)));
}

asio::awaitable<void> LoopWake::wait(std::optional<Clock::time_point> until) {
  if (!pending_ && !(until && Clock::now() >= *until)) {
    if (until) arm(*until);
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
    co_await std::move(op);
  }
  pending_ = false;
}

void LoopWake::wake() {
  pending_ = true;
  if (!waiter_) return;
  auto handler = std::move(*waiter_);
  waiter_.reset();
  // On the executor already: the waiter runs now, inside this handler.
  asio::dispatch(std::move(handler));
}

void LoopWake::wake_from_anywhere() {
  if (posted_.exchange(true)) return;
  asio::post(executor_, [self = shared_from_this()] {
    self->posted_ = false;
    self->wake();
  });
}

void LoopWake::arm(Clock::time_point until) {
  // The deadline rarely changes (the ping period): the timer is re-armed only then, since every
  // re-arm cancels a wait, whose completion costs a hand-off of its own.
  if (armed_ == until) return;
  armed_ = until;
  timer_.expires_at(until);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->armed_.reset();
    self->wake();
  });
}

}  // namespace vornelith::sharing
