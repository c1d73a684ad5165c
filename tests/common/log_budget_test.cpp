#include "common/log_budget.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vornelith::log {
namespace {

TEST(LineBudget, LetsItsLinesThroughPerWindowAndTheNextOneCountsThoseLeftOut) {
  LineBudget budget(3, std::chrono::seconds(1));
  uint64_t left_out = 99;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(budget.take(left_out));
    EXPECT_EQ(left_out, 0u);
  }
  EXPECT_FALSE(budget.take(left_out));
  EXPECT_FALSE(budget.take(left_out));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(budget.take(left_out));
  EXPECT_EQ(left_out, 2u);
}

}  // namespace
}  // namespace vornelith::log
