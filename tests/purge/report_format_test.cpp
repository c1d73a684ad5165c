// Sizes as the purge report prints them.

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

}  // namespace
}  // namespace vornelith::purge
