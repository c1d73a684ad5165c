#pragma once
// The Git provider request queue: at most `permits` operations talk to forges and trackers at
// once (issue listing, the periodic project fetch, pull-request listing and refresh). Waiters are
// served in the order they began to wait.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vornelith::state {

class ProviderQueue {
 public:
  explicit ProviderQueue(size_t permits = 4) : available_(permits) {}

  // Held for the whole of one operation; given back on every path.
  class Permit {
   public:
    explicit Permit(ProviderQueue& queue) : queue_(&queue) { queue_->acquire(); }
    ~Permit() {
      if (queue_) queue_->release();
    }
    Permit(Permit&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;

   private:
    ProviderQueue* queue_;
  };

  Permit acquire_permit() { return Permit(*this); }
  size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }
  // Operations waiting for a permit.
  size_t waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(next_ticket_ - serving_);
  }

 private:
  void acquire() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return ticket == serving_ && available_ > 0; });
    ++serving_;
    --available_;
    cv_.notify_all();  // the next in line may find a permit too
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++available_;
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t available_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace vornelith::state
