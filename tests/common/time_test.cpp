// Elapsed times as the tools' reports print them.

#include <gtest/gtest.h>

#include "common/time.hpp"

namespace vornelith {
namespace {

TEST(TimeTest, DurationsTakeTheLargestWholeUnitAndDropTrailingZeros) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {2'000'000'000, "2s"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {12'345'678, "12.345678ms"},
      {1'001'000, "1.001ms"},
      {1'000, "1µs"},
      {1'250, "1.25µs"},
      {850, "850ns"},
      {0, "0ns"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_duration(nanoseconds(ns)), text) << ns;
}

}  // namespace
}  // namespace vornelith
