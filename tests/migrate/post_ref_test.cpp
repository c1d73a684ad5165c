// The post-ref completion: its note suffix, and whether the legacy row is still due.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "migrate/post_ref.hpp"

namespace vornelith::migrate {
namespace {

TEST(PostRef, NoteSuffix) {
  const struct {
    uint64_t wip, unsaved;
    const char* want;
  } cases[] = {
      {0, 0, ""},
      {0, 3, " | finalized 3 unsaved workspace path(s)"},
      {1, 0, " | finalized 1 WIP ref(s)"},
      {2, 12, " | finalized 2 WIP ref(s), 12 unsaved workspace path(s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((PostRefMigrationResult{c.wip, c.unsaved}.note_suffix()), c.want) << c.wip << "/" << c.unsaved;
  }
}

TEST(PostRef, LegacyRowExistsUntilSplitAway) {
  testing::LegacyFixture fx;
  fx.add_session("aaaaaaaa-0000-0000-0000-000000000001");
  EXPECT_TRUE(legacy_session_row_exists(*fx.db, "aaaaaaaa-0000-0000-0000-000000000001"));
  EXPECT_FALSE(legacy_session_row_exists(*fx.db, "aaaaaaaa-0000-0000-0000-000000000002"));
  fx.db->execute("DELETE FROM sessions");
  EXPECT_FALSE(legacy_session_row_exists(*fx.db, "aaaaaaaa-0000-0000-0000-000000000001"));
}

}  // namespace
}  // namespace vornelith::migrate
