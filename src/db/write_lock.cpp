#include "db/write_lock.hpp"

namespace vornelith::db {

void FifoMutex::lock() {
  std::unique_lock lock(mutex_);
  uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  cv_.notify_all();
}

uint64_t FifoMutex::queued() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

WriteGuard::WriteGuard(std::shared_ptr<FifoMutex> mutex) : mutex_(std::move(mutex)) { mutex_->lock(); }

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

void WriteGuard::release() noexcept {
  if (mutex_) {
    mutex_->unlock();
    mutex_.reset();
  }
}

}  // namespace vornelith::db
