#pragma once
// The program's one database write lock: a ticket mutex whose waiters are served in the order in
// which they asked. It guards no data of its own; a guard owns a share of the lock, so it outlives
// any handle it came from. Not re-entrant: asking again while holding a guard waits for ever.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vornelith::db {

class FifoMutex {
 public:
  void lock();
  void unlock();
  // Holder included: 0 when free, 1 when held with nobody waiting, ...
  uint64_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// An owned, held write lock; released when destroyed or by release().
class WriteGuard {
 public:
  explicit WriteGuard(std::shared_ptr<FifoMutex> mutex);
  WriteGuard(WriteGuard&& other) noexcept = default;
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }
  void release() noexcept;
  bool held() const { return mutex_ != nullptr; }

 private:
  std::shared_ptr<FifoMutex> mutex_;
};

}  // namespace vornelith::db
