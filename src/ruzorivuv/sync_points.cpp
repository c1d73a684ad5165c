#include "ruzorivuv/sync_points.hpp"

#include <atomic>
#include <mutex>

namespace vornelith::ruzorivuv::sync_points {

namespace {

std::atomic<bool> installed{false};
std::mutex mutex;
Observer current;

}  // namespace

void reach(std::string_view point) {
  if (!installed.load(std::memory_order_acquire)) return;
  Observer observer;
  {
    std::lock_guard lock(mutex);
    observer = current;
  }
  if (observer) observer(point);
}

ScopedObserver::ScopedObserver(Observer observer) {
  std::lock_guard lock(mutex);
  current = std::move(observer);
  installed.store(true, std::memory_order_release);
}

ScopedObserver::~ScopedObserver() {
  std::lock_guard lock(mutex);
  installed.store(false, std::memory_order_release);
  current = nullptr;
}

}  // namespace vornelith::ruzorivuv::sync_points
