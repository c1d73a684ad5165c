// Sizes and durations as the purge report prints them.

#include <gtest/gtest.h>

#include "purge/report_format.hpp"

namespace vornelith::purge {
namespace {

TEST(ReportFormatTest, SizesTakeTwoDecimalsAndTheUnitChosenBeforeRounding) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {5ull << 30, "5.00 GB"},
      {1ull << 40, "1.00 TB"},
      {1ull << 60, "1048576.00 TB"},  // nothing above TB
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ReportFormatTest, DurationsTakeTheLargestWholeUnitAndDropTrailingZeros) {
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
}  // namespace vornelith::purge
