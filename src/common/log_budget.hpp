#pragma once
// A budget for log lines that clients cause, one per connection (a failed handshake, a request
// that never came): at most `lines` per `window`, and the next line let through says how many
// were left out, so that a flood of connections cannot fill the disk with the log.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace vornelith::log {

class LineBudget {
 public:
  LineBudget(uint64_t lines, std::chrono::seconds window) : lines_(lines), window_(window) {}
  // Whether a line may be written now; `left_out` is set to the lines left out since the last one.
  bool take(uint64_t& left_out) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ >= window_) {
      started_ = now;
      taken_ = 0;
    }
    if (taken_ >= lines_) {
      ++left_out_;
      return false;
    }
    ++taken_;
    left_out = left_out_;
    left_out_ = 0;
    return true;
  }

 private:
  const uint64_t lines_;
  const std::chrono::seconds window_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point started_{};
  uint64_t taken_ = 0;
  uint64_t left_out_ = 0;
};

}  // namespace vornelith::log
