#include "common/file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "common/log.hpp"

namespace vornelith::file_limit {

namespace {

// 0 until the limit was raised: children then keep what they inherit.
std::atomic<rlim_t> g_original_soft{0};

// The web remote, the tool server, the sandbox proxy, the reverse proxy, the DNS server's TCP side.
constexpr size_t kListeners = 5;

size_t soft_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

void raise_to_hard_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t original = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log::get("vornelith::app")->warn("Could not raise the open-file limit from {} to {}", original, limit.rlim_max);
      return;
    }
    log::get("vornelith::app")->info("Open-file limit raised from {} to {}", original, limit.rlim_max);
  }
  g_original_soft.store(original);
}

void restore_in_child() noexcept {
  const rlim_t original = g_original_soft.load(std::memory_order_relaxed);
  if (original == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == original) return;
  limit.rlim_cur = std::min(original, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

size_t reserve() { return std::max<size_t>(256, soft_limit() / 4); }

size_t listener_connection_cap() {
  const size_t limit = soft_limit();
  const size_t left = limit > reserve() ? limit - reserve() : 0;
  return std::clamp<size_t>(left / kListeners, 32, 4096);
}

}  // namespace vornelith::file_limit
