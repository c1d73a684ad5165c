#pragma once
// How much a process under a flood may grow: 200 MB in the ordinary build. Under the sanitizers a
// process's memory is not what it holds: the address sanitizer keeps freed blocks in its quarantine
// (256 MiB) and gives every thread a fake stack, the thread sanitizer's shadow multiplies what is
// touched; there the bound is 1 GiB, which a runaway (hundreds of megabytes a second) still passes
// within seconds.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace vornelith::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr uint64_t kMemoryGrowthBound = kSanitized ? uint64_t{1} << 30 : uint64_t{200} << 20;

// How much a process may grow over calls repeated after their warm-up, each of which keeps nothing
// once it ended: 20 MB in the ordinary build (what its allocator's arenas may still take), the
// flood's bound under the sanitizers.
inline constexpr uint64_t kRepeatedCallsGrowthBound = kSanitized ? kMemoryGrowthBound : uint64_t{20} << 20;

// A process's resident memory in KiB (its "VmRSS"; this process's for 0), -1 when it cannot be read.
inline long resident_kib(pid_t pid = 0) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// The most resident memory (bytes) a process holds while the watch lives, sampled every 50 ms.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      const long kib = resident_kib(pid_);
      if (kib > 0) most_ = std::max<uint64_t>(most_.load(), static_cast<uint64_t>(kib) * 1024);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }) {}
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  uint64_t most() const { return most_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> most_{0};
  std::thread thread_;
};

}  // namespace vornelith::testing
