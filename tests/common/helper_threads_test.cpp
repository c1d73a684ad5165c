#include "common/helper_threads.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Work in the background runs 10 lower in priority than its caller, whose own stays; what it
// hands on runs at its priority too, and the kept threads that serve everyone else keep theirs.
TEST(HelperThreads, BackgroundWorkAndWhatItHandsOnRunLowerAndLeaveTheOthersAsTheyWere) {
  const auto nice_now = [] {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_EQ(errno, 0);
    return nice;
  };
  const int caller = nice_now();
  const int lowered = std::min(caller + 10, 19);
  std::mutex mutex;
  std::vector<int> handed_on;
  int in_job = 0;
  run_in_background([&] {
    in_job = nice_now();
    run(16, 8, [&](size_t) {
      const int nice = nice_now();
      std::lock_guard lock(mutex);
      handed_on.push_back(nice);
    });
    start([&] {
      const int nice = nice_now();
      std::lock_guard lock(mutex);
      handed_on.push_back(nice);
    }).get();
  });
  EXPECT_EQ(in_job, lowered);
  EXPECT_EQ(handed_on, std::vector<int>(17, lowered));
  EXPECT_EQ(nice_now(), caller);
  std::vector<int> kept;
  run(16, 8, [&](size_t) {
    const int nice = nice_now();
    std::lock_guard lock(mutex);
    kept.push_back(nice);
  });
  EXPECT_EQ(kept, std::vector<int>(16, caller));
  EXPECT_THROW(run_in_background([] { throw std::runtime_error("failed in the background"); }), std::runtime_error);
}

}  // namespace
}  // namespace vornelith::helper_threads
