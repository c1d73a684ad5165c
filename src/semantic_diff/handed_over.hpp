#pragma once
// Work handed to a thread of its own that the caller can take back.

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vornelith::semantic_diff {

// Work handed to a thread of its own, which the calling thread does itself when it comes for the
// result before that thread has begun: a thread that lands on a busy core can be long in starting,
// and the caller would sit waiting for it.
template <class T>
class HandedOver {
 public:
  // On a thread of its own when `at_once` (and one can be had); otherwise when taken.
  HandedOver(std::function<T()> work, bool at_once) : work_(std::move(work)) {
    if (!at_once) return;
    try {
      thread_ = std::thread([this] {
        if (begun_.exchange(true)) return;
        try {
          result_.emplace(work_());
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the work is done when taken.
    }
  }
  HandedOver(const HandedOver&) = delete;
  HandedOver& operator=(const HandedOver&) = delete;
  // A thread that found the work taken ends at once.
  ~HandedOver() {
    if (thread_.joinable()) thread_.join();
  }

  // The work's result, from this thread unless the other one began first (then once it is done).
  T take() {
    if (!begun_.exchange(true)) return work_();
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

 private:
  std::function<T()> work_;
  std::atomic<bool> begun_{false};
  std::optional<T> result_;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace vornelith::semantic_diff
