#include "sharing/queue.hpp"

namespace vornelith::sharing {

bool OutgoingQueue::put(WsMessage message, const std::atomic<bool>* cancel,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return closed_ || items_.size() < capacity_ || (cancel && cancel->load()); };
    if (deadline) {
      if (!room_.wait_until(lock, *deadline, ready)) return false;
    } else {
      room_.wait(lock, ready);
    }
    if (closed_ || (cancel && cancel->load())) return false;
    items_.push_back(std::move(message));
  }
  notify();
  return true;
}

bool OutgoingQueue::put_now(WsMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(message));
  }
  notify();
  return true;
}

OutgoingQueue::TryPut OutgoingQueue::try_put(WsMessage& message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return TryPut::Closed;
    if (items_.size() >= capacity_) return TryPut::Full;
    items_.push_back(std::move(message));
  }
  notify();
  return TryPut::Put;
}

std::optional<WsMessage> OutgoingQueue::try_pop() {
  std::optional<WsMessage> out;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
  }
  room_.notify_one();
  return out;
}

bool OutgoingQueue::finished() {
  std::lock_guard lock(mutex_);
  return closed_ && items_.empty();
}

bool OutgoingQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void OutgoingQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
  notify();
}

size_t OutgoingQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void OutgoingQueue::wake_producers() {
  { std::lock_guard lock(mutex_); }
  room_.notify_all();
}

void OutgoingQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void OutgoingQueue::notify() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    fn = notify_;
  }
  if (fn) fn();
}

}  // namespace vornelith::sharing
