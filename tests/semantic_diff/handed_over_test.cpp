#include "semantic_diff/handed_over.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace vornelith::semantic_diff {
namespace {

using std::chrono::milliseconds;

TEST(HandedOver, RunsOnItsThreadOrOnTheCallerAndGivesTheResultOnce) {
  const std::thread::id caller = std::this_thread::get_id();
  // Not handed over: the caller does it when it takes it.
  {
    std::thread::id ran;
    HandedOver<std::string> work([&] {
      ran = std::this_thread::get_id();
      return std::string("done");
    }, false);
    EXPECT_EQ(work.take(), "done");
    EXPECT_EQ(ran, caller);
  }
  // Handed over and begun long before it is taken: the other thread did it.
  {
    std::thread::id ran;
    HandedOver<int> work([&] {
      ran = std::this_thread::get_id();
      return 7;
    }, true);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(work.take(), 7);
    EXPECT_NE(ran, caller);
  }
  // Taken at once, again and again: whichever thread begins it, it runs once and its result comes
  // back (both orders, under the thread sanitizer too).
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> runs{0};
    HandedOver<int> work([&] { return ++runs; }, true);
    EXPECT_EQ(work.take(), 1);
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(HandedOver, AFailureOnTheOtherThreadComesBackToTheCaller) {
  HandedOver<int> work([]() -> int { throw std::runtime_error("no"); }, true);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_THROW(work.take(), std::runtime_error);
  HandedOver<int> here([]() -> int { throw std::runtime_error("no"); }, false);
  EXPECT_THROW(here.take(), std::runtime_error);
}

}  // namespace
}  // namespace vornelith::semantic_diff
