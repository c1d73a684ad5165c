/*
 * A mutex guards one shared clock, which ScopedClock sets and clears and now_text reads.
 */
#include "ruzorivuv/record_time.hpp"

#include <mutex>

namespace vornelith::ruzorivuv::record_time {

namespace {
std::mutex mutex;
std::function<SystemTime()> clock;
}  // namespace

std::string now_text() {
  {
    std::lock_guard lock(mutex);
    // The clock runs with the lock held, so it must not call now_text itself: std::mutex is not
    // recursive.
    if (clock) return format_rfc3339(clock());
  }
  return now_rfc3339();
}

ScopedClock::ScopedClock(std::function<SystemTime()> c) {
  std::lock_guard lock(mutex);
  clock = std::move(c);
}

ScopedClock::~ScopedClock() {
  std::lock_guard lock(mutex);
  clock = nullptr;
}

}  // namespace vornelith::ruzorivuv::record_time
