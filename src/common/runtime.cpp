#include "common/runtime.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace vornelith::runtime {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_(static_cast<int>(std::max(1u, io_threads))), blocking_(std::max(1u, blocking_threads)) {
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < std::max(1u, io_threads); ++i) {
    io_threads_.emplace_back([this] {
      // A handler that throws is a fault of that handler; keep serving the others.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::get("vornelith::runtime")->error("Network task failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : io_threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace vornelith::runtime
