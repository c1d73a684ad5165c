#include "common/helper_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vornelith::helper_threads {
namespace {

// Every call made exactly once, the one for 0 on the calling thread, from several callers at
// once, with calls that hand work on again.
TEST(HelperThreads, EveryCallIsMadeOnceAndTheFirstOnTheCaller) {
  constexpr size_t kCalls = 300;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> made(kCalls);
        const auto caller = std::this_thread::get_id();
        run(kCalls, 8, [&](size_t i) {
          if (i == 0 && std::this_thread::get_id() != caller) ++wrong;
          if (i % 100 == 1) {
            std::atomic<int> inner{0};
            run(10, 4, [&](size_t) { ++inner; });
            if (inner != 10) ++wrong;
          }
          ++made[i];
        });
        for (auto& m : made)
          if (m != 1) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(HelperThreads, AFailedCallIsRethrownOnceTheOthersEnded) {
  std::atomic<int> made{0};
  EXPECT_THROW(run(64, 8,
                   [&](size_t i) {
                     ++made;
                     if (i == 7) throw std::runtime_error("seven");
                   }),
               std::runtime_error);
  EXPECT_EQ(made, 64);

  auto failed = start([] { throw std::runtime_error("job"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  std::atomic<bool> ran{false};
  start([&] { ran = true; }).get();
  EXPECT_TRUE(ran);
}

// Under a walled step's rules the work goes to threads started for it, which say so in turn:
// none of it reaches a kept thread, which is under no rules.
TEST(HelperThreads, AWalledThreadsWorkStaysOnThreadsUnderItsRules) {
  std::set<std::thread::id> kept;
  std::mutex mutex;
  run(32, 8, [&](size_t) {
    std::lock_guard lock(mutex);
    kept.insert(std::this_thread::get_id());
  });
  std::atomic<int> unwalled{0}, on_kept{0};
  std::thread walled_step([&] {
    mark_walled();
    auto check = [&] {
      if (!walled()) ++unwalled;
      std::lock_guard lock(mutex);
      if (kept.count(std::this_thread::get_id()) > 0) ++on_kept;
    };
    run(32, 8, [&](size_t) {
      check();
      run(4, 4, [&](size_t) { check(); });
    });
    start(check).get();
  });
  walled_step.join();
  EXPECT_EQ(unwalled, 0);
  EXPECT_EQ(on_kept, 0);
  EXPECT_FALSE(walled());
}

}  // namespace
}  // namespace vornelith::helper_threads
