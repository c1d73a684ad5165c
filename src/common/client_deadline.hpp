#pragma once
// The deadline of what a server's client is to send next, and how a connection is ended from
// outside its reads (by that deadline, or by its listener's gate making room). Both touch the
// connection only on its own executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace vornelith::net {

struct ConnectionEnd {
  std::function<void()> close;  // set by the connection while it can be closed
  uint64_t round = 0;           // of the deadline: a later arm or a disarm voids earlier ones
  bool expired = false;
};

// When the deadline passes first, the connection is closed (its pending read then fails).
class ClientDeadline {
 public:
  ClientDeadline(const boost::asio::any_io_executor& executor, std::shared_ptr<ConnectionEnd> end)
      : timer_(executor), end_(std::move(end)) {}
  void arm(std::chrono::milliseconds limit) {
    end_->expired = false;
    timer_.expires_after(limit);
    timer_.async_wait([weak = std::weak_ptr<ConnectionEnd>(end_), round = ++end_->round](boost::system::error_code ec) {
      auto end = weak.lock();
      if (ec || !end || end->round != round) return;
      end->expired = true;
      if (end->close) end->close();
    });
  }
  void disarm() {
    ++end_->round;
    timer_.cancel();
  }
  bool expired() const { return end_->expired; }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<ConnectionEnd> end_;
};

// The close a listener's gate calls for a connection: posted to the connection's executor, a
// no-op once the connection is gone.
inline std::function<void()> close_on(boost::asio::any_io_executor executor, std::weak_ptr<ConnectionEnd> end) {
  return [executor = std::move(executor), end = std::move(end)] {
    boost::asio::post(executor, [end] {
      if (auto e = end.lock(); e && e->close) e->close();
    });
  };
}

}  // namespace vornelith::net
