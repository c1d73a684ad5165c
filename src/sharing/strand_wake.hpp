#pragma once
// Wakes the one coroutine of a relay link that waits on the link's strand for work (a queued
// message, a stop, the reader's end, a deadline). A waiting coroutine is resumed from the waking
// handler itself: a cancelled timer, the obvious alternative, hands its completion to another
// thread of the pool first, one more thread wake-up on every keystroke's way. Wakes from other
// threads are coalesced: a burst of puts costs one post to the strand.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sharing/relay_link.hpp"

namespace vornelith::sharing {

class StrandWake : public std::enable_shared_from_this<StrandWake> {
 public:
  using Clock = std::chrono::steady_clock;
  static std::shared_ptr<StrandWake> create(RelayLink::Strand strand);

  // On the strand: returns once woken (at once when a wake came since the last wait) or when
  // `until` passes.
  boost::asio::awaitable<void> wait(std::optional<Clock::time_point> until = std::nullopt);
  // On the strand.
  void wake();
  // From any thread.
  void wake_from_anywhere();

 private:
  explicit StrandWake(RelayLink::Strand strand) : strand_(strand), timer_(strand) {}
  void arm(Clock::time_point until);

  RelayLink::Strand strand_;
  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_;  // the deadline the timer waits for
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  bool pending_ = false;
  std::atomic<bool> posted_{false};
};

}  // namespace vornelith::sharing
