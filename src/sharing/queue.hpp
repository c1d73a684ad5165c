#pragma once
// The bounded outgoing queue of one relay link: many producers on any thread, one consumer (the
// link's writer). A producer waits for room; the writer's own frames are put without waiting, so
// a writer that handles a relay message never waits for itself. Closing fails every later put
// and every waiting producer; what is queued stays for the consumer to drain.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vornelith::sharing {

struct WsMessage {
  bool text = false;
  std::string data;
};

class OutgoingQueue {
 public:
  static constexpr size_t kCapacity = 256;
  explicit OutgoingQueue(size_t capacity = kCapacity) : capacity_(capacity) {}

  // Waits for room; false when the queue is (or becomes) closed, when `cancel` is set, or when
  // `deadline` passes first.
  bool put(WsMessage message, const std::atomic<bool>* cancel = nullptr,
           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Never waits (the consumer's own frames); false when closed.
  bool put_now(WsMessage message);
  // Never waits and never goes beyond the capacity: Full leaves `message` as it was.
  enum class TryPut { Put, Full, Closed };
  TryPut try_put(WsMessage& message);
  std::optional<WsMessage> try_pop();
  // Closed and drained: the consumer ends.
  bool finished();
  bool closed();
  void close();
  size_t size();
  // Wakes waiting producers so they look at their cancel flags again.
  void wake_producers();
  // Called after every put, outside the lock (the consumer's wake-up).
  void set_notify(std::function<void()> notify);

 private:
  void notify();
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<WsMessage> items_;
  bool closed_ = false;
  std::function<void()> notify_;
};

}  // namespace vornelith::sharing
