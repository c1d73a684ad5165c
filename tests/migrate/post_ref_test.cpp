// The post-ref completion: its note suffix, and whether the legacy row is still due.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture.hpp"
#include "migrate/post_ref.hpp"
#include "migrate/scratch_dir.hpp"
#include "ruzorivuv/state_dir.hpp"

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

TEST(ScratchDir, PrivateAndHoldsTheStateDirectoryRemovedOnEveryPath) {
  std::filesystem::path root, state;
  try {
    ScratchDir scratch;
    root = scratch.root();
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    state = ruzorivuv::vorn::session_state_dir_for_worktree(scratch.work_dir());
    EXPECT_EQ(std::mismatch(root.begin(), root.end(), state.begin()).first, root.end())
        << state << " lies outside " << root;
    std::filesystem::create_directories(state / "recording");
    throw std::runtime_error("a failed checkpoint");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace vornelith::migrate
