#pragma once
// Wakes the one coroutine of a relay link that waits on the link's loop for work (a queued
// message, a stop, the reader's end, a deadline). A waiting coroutine is resumed from the waking
// handler itself: a cancelled timer, the obvious alternative, queues its completion behind the
// loop's other work first, one more hop on every keystroke's way. Wakes from other threads are
// coalesced: a burst of puts costs one post to the loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sharing/relay_link.hpp"

namespace vornelith::sharing {

class LoopWake : public std::enable_shared_from_this<LoopWake> {
 public:
  using Clock = std::chrono::steady_clock;
  static std::shared_ptr<LoopWake> create(RelayLink::Executor executor);

  // On the executor: returns once woken (at once when a wake came since the last wait) or when
  // `until` passes.
  boost::asio::awaitable<void> wait(std::optional<Clock::time_point> until = std::nullopt);
  // On the executor.
  void wake();
  // From any thread.
  void wake_from_anywhere();

 private:
  explicit LoopWake(RelayLink::Executor executor) : executor_(executor), timer_(executor) {}
  void arm(Clock::time_point until);

  RelayLink::Executor executor_;
  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_;  // the deadline the timer waits for
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  bool pending_ = false;
  std::atomic<bool> posted_{false};
};

// The end of a coroutine parked on a LoopWake, for whoever ends it to wait for. A parked
// coroutine owns itself through the waiter it left, and a loop that stops before it runs the
// wake drops the wake alone: so the program's end waits (within a limit) for every link's
// coroutine to have ended, before the runtime stops its loops.
class TaskEnd {
 public:
  void mark() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace vornelith::sharing
