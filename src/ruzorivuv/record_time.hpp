#pragma once
// The time stamped into the sync records (publish.json, delete.json, marker.json): the system
// clock, which tests may replace to pin the texts.

#include <functional>
#include <string>

#include "common/time.hpp"

namespace vornelith::ruzorivuv::record_time {

// The current time as the records write it: RFC 3339 in UTC with "+00:00".
std::string now_text();

// Replaces the clock for its lifetime (process-wide).
class ScopedClock {
 public:
  explicit ScopedClock(std::function<SystemTime()> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace vornelith::ruzorivuv::record_time
